// The converter's argument list for turning one audio or video file into another format.
// Nothing is run here: the list is returned, or a refusal with its reason.
#include <array>
#include <string>
#include <vector>

#include "toolcells.hpp"

namespace toolcells {
namespace {

using namespace vcore;

const std::array<const char*, 5> kAudio = {".mp3", ".wav", ".m4a", ".flac", ".aac"};
const std::array<const char*, 5> kVideo = {".mp4", ".mkv", ".mov", ".avi", ".webm"};

// The list's entry equal to `ext`, or nullptr.
template <size_t N>
const char* among(py::handle ext, const std::array<const char*, N>& list) {
    for (const char* e : list)
        if (py::str(e).equal(ext)) return e;
    return nullptr;
}

// The extension of the file name (not of a folder in the path), as written.
py::str extension_of(py::handle name) {
    py::object path = import("os").attr("path");
    return py::str(path.attr("splitext")(path.attr("basename")(name))[py::int_(1)]);
}

py::tuple refuse(py::object message) { return py::make_tuple(false, std::move(message)); }

void append(py::list& cmd, std::initializer_list<const char*> items) {
    for (const char* s : items) cmd.append(py::str(s));
}

// Codec arguments for an audio destination; video sources and audio sources differ for
// FLAC (compression level) and AAC (bit rate).
void audio_codec(py::list& cmd, const std::string& dest, bool from_video) {
    if (dest == ".mp3") append(cmd, {"-c:a", "libmp3lame", "-q:a", "0"});
    else if (dest == ".wav") append(cmd, {"-c:a", "pcm_s16le"});
    else if (dest == ".m4a") append(cmd, {"-c:a", "aac", "-b:a", "256k"});
    else if (dest == ".flac" && from_video) append(cmd, {"-c:a", "flac"});
    else if (dest == ".flac") append(cmd, {"-c:a", "flac", "-compression_level", "8"});
    else if (dest == ".aac") append(cmd, {"-c:a", "aac", "-b:a", from_video ? "192k" : "256k"});
}

py::object convert_media_cmd(Args& a) {
    py::object os = import("os");
    py::object path = os.attr("path");
    py::object src_path = path.attr("abspath")(a[0]);
    py::object dest_path = path.attr("abspath")(a[1]);
    if (!path.attr("exists")(src_path).cast<bool>()) {
        raise_with(PyExc_FileNotFoundError, "源文件不存在: ", src_path);
    }
    if (path.attr("isdir")(src_path).cast<bool>()) raise(PyExc_IsADirectoryError, "源路径是目录不是文件");

    // Compared without regard to case (.MP3 is an MP3 file).
    py::str src_ext = extension_of(a[0]);
    py::str dest_ext = extension_of(a[1]);
    py::object src_key = src_ext.attr("lower")();
    py::object dest_key = dest_ext.attr("lower")();
    bool src_audio = among(src_key, kAudio), src_video = among(src_key, kVideo);
    const char* dest_audio = among(dest_key, kAudio);
    bool dest_video = among(dest_key, kVideo);
    if (!(src_audio || src_video) || !(dest_audio || dest_video)) {
        return refuse(py::str(
                          "格式不支持\n"
                          "支持的音频格式：['.mp3', '.wav', '.m4a', '.flac', '.aac']\n"
                          "支持的视频格式：['.mp4', '.mkv', '.mov', '.avi', '.webm']\n"
                          "当前转换：") +
                      src_ext + py::str(" \u2192 ") + dest_ext);
    }
    // Writing over the source would destroy it while it is read.
    if (path.attr("exists")(dest_path).cast<bool>() && path.attr("samefile")(src_path, dest_path).cast<bool>())
        return refuse(py::str("目标文件与源文件相同: ") + dest_path);

    py::list cmd;
    cmd.append(path.attr("join")(tools_folder(), "ffmpeg.exe"));
    cmd.append(py::str("-y"));
    cmd.append(py::str("-i"));
    cmd.append(src_path);
    const std::string dest_kind = py::str(dest_key).cast<std::string>();
    const bool webm = dest_kind == ".webm";
    if (src_audio && dest_video) {
        append(cmd, {"-f", "lavfi", "-i", "color=black:s=1280x720:r=30", "-shortest"});
        if (webm) {
            append(cmd, {"-c:v", "libvpx-vp9", "-crf", "32", "-b:v", "0", "-row-mt", "1", "-cpu-used", "4", "-c:a",
                         "libopus", "-b:a", "128k"});
        } else {
            append(cmd, {"-c:v", "libx264", "-preset", "fast", "-c:a", "aac", "-b:a", "192k"});
        }
        append(cmd, {"-map", "0:a", "-map", "1:v"});
    } else if (src_video && dest_audio) {
        append(cmd, {"-vn"});
        audio_codec(cmd, dest_audio, true);
    } else if (src_audio) {
        audio_codec(cmd, dest_audio, false);
    } else if (webm) {
        // WebM holds only VP8/VP9/AV1 pictures and Vorbis/Opus sound
        append(cmd, {"-c:v", "libvpx-vp9", "-crf", "32", "-b:v", "0", "-row-mt", "1", "-cpu-used", "4", "-c:a",
                     "libopus", "-b:a", "128k"});
    } else {
        // The sound is copied where the container takes any sound (Matroska); elsewhere it
        // is encoded in the container's usual format, since a copied Opus, PCM or Vorbis
        // track is refused there.
        append(cmd, {"-c:v", "libx264", "-crf", "23", "-preset", "fast"});
        if (dest_kind == ".mkv") {
            append(cmd, {"-c:a", "copy"});
        } else if (dest_kind == ".avi") {
            append(cmd, {"-c:a", "libmp3lame", "-q:a", "2"});
        } else {
            append(cmd, {"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"});
        }
    }
    cmd.append(dest_path);
    return cmd;
}

}  // namespace

void register_convert(py::module_& m) {
    def(m,
        function_spec("convert_media_cmd", {arg("src"), arg("dest")},
                      "增强版万能音视频转换函数\n"
                      "- 自动处理相对路径转绝对路径\n"
                      "- 严格校验源文件存在性\n"
                      "- 强化格式校验逻辑"),
        convert_media_cmd);
}

}  // namespace toolcells
