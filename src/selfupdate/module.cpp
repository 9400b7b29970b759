// vantorpy.selfupdate: finds the newest release of the add-in on its release server,
// downloads and unpacks it and installs the new entry script into the host's per-user
// folder. check_and_download() returns one of three status texts.
#include <pybind11/pybind11.h>

#include "selfupdate.hpp"
#include "vcore/lazy.hpp"

namespace py = pybind11;
using namespace vcore;

namespace {

py::object setting(const char* env, const char* fallback) {
    py::object v = import("os").attr("environ").attr("get")(env);
    return v.is_none() ? py::str(fallback) : v;
}

}  // namespace

PYBIND11_MODULE(selfupdate, m) {
    set_this_module(m);
    lazy_import_into(m, "requests");  // imported when an update is first looked for
    import_into(m, "zipfile");
    import_into(m, "shutil");
    import_into(m, "os");
    import_name_into(m, "packaging", "version");

    // The release server and the project: settings (VANTOR_UPDATE_API_URL,
    // VANTOR_UPDATE_PROJECT), read once at import.
    m.attr("GITLAB_API_URL") = setting("VANTOR_UPDATE_API_URL", "https://gitlab.example.com/api/v4");
    m.attr("PROJECT_PATH") = setting("VANTOR_UPDATE_PROJECT", "vantor/vantorpy");
    // the host's per-user folder, as the settings find it (~/.config where APPDATA is not set)
    py::object appdata = settings_folder();
    m.attr("appdata_path") = appdata;
    py::object join = import("os").attr("path").attr("join");
    m.attr("VERSION_PATH") = join(appdata, "xlOil", "VERSION.txt");
    m.attr("DOWNLOAD_PATH") = join(appdata, "xlOil", "latest_release.zip");
    m.attr("EXTRACT_PATH") = join(appdata, "xlOil", "latest_release");

    // Limits of every request and of the unpacked archive.
    m.attr("REQUEST_TIMEOUT") = 30;                       // seconds to connect, and between bytes
    m.attr("DOWNLOAD_DEADLINE") = 600;                    // seconds for one whole answer
    m.attr("MAX_JSON_BYTES") = 4 * 1024 * 1024;
    m.attr("MAX_ARCHIVE_BYTES") = 200 * 1024 * 1024;
    m.attr("MAX_EXTRACTED_BYTES") = 1024 * 1024 * 1024;
    m.attr("MAX_ARCHIVE_ENTRIES") = 20000;

    def(m, function_spec("_get_project_id", {arg("project_path")}),
        [](Args& a) { return selfupdate::get_project_id(a[0]); });
    def(m, function_spec("_get_latest_gitlab_release", {arg("project_id")}),
        [](Args& a) -> py::object { return selfupdate::get_latest_release(a[0]); });
    def(m, function_spec("_get_local_version"), [](Args&) { return selfupdate::get_local_version(); });
    def(m, function_spec("_download_and_extract_zip", {arg("url"), arg("download_path"), arg("extract_path"),
                                                       arg("sha256", py::none())}),
        [](Args& a) { return selfupdate::download_and_extract(a[0], a[1], a[2], a[3]); });
    def(m, function_spec("check_and_download"), [](Args&) { return selfupdate::check_and_download(); });
}
