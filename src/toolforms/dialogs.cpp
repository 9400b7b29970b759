// The tool dialogs: rows, options and formula templates of each, as data.
//
// Every argument written in double quotes has its inner double quotes doubled (the
// engine's quoted writer), and every argument the quoting rule decides goes through
// formkit's format_input_selector_value. Numbers that a formula takes bare (sizes,
// counts, temperature, delay) are checked before they are written, so a typed text
// cannot become formula syntax.
#include <cmath>
#include <string>

#include "toolforms.hpp"
#include "vcore/limits.hpp"

namespace toolforms {
using namespace vcore;
using namespace pybind11::literals;

namespace {

const char* const kEndpoint = "http://127.0.0.1:9222";

// Builds the common shell of each dialog. It sets the class name, a doc and a title made by
// appending a fixed suffix to the display name, the width and height (callers pass values such as
// 0.2 and 0.4), and one constructor parameter "parent" that defaults to None. Callers fill in rows
// and formulas afterwards.
DialogSpec tool(const char* cls, const std::string& name, double width, double height) {
    DialogSpec s;
    s.name = cls;
    s.doc = name + "配置对话框";
    s.title = name + "配置";
    s.width = width;
    s.height = height;
    s.init_params = {arg("parent", py::none())};
    return s;
}

// The separator is the text placed between arguments. It defaults to a bare comma, and only the
// download dialog passes ", ".
Formula formula(const char* name, std::vector<Arg> args, const char* separator = ",") {
    Formula f;
    f.name = name;
    f.args = std::move(args);
    f.separator = separator;
    return f;
}

// Python str() of any object, as UTF-8, for the std::string checks and refusal messages below.
std::string text_of(const py::object& v) { return vcore::utf8(py::str(v)); }

// A number from 0 to 2 (the answer's temperature), written as typed when it is one.
py::object temperature(py::handle, const py::object& value) {
    std::string t = text_of(value);
    // Trims only spaces and tabs from both ends, so "  1.5\t" becomes "1.5". A value that is all
    // blank becomes empty and is refused.
    size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
    t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
    // Only digits with at most one dot, and not a lone dot, pass. So "1.5", ".5" and "1." pass,
    // while "-1", "1e0" and "1.2.3" are refused before std::stod sees them.
    bool ok = !t.empty() && t.find_first_not_of("0123456789.") == std::string::npos &&
              t.find('.') == t.rfind('.') && t != ".";
    if (ok) {
        // The range is inclusive: "2" and "2.0" pass, "2.01" fails.
        double d = std::stod(t);
        ok = std::isfinite(d) && d >= 0 && d <= 2;
    }
    if (!ok) throw Refuse{"回答的创意性必须是 0 到 2 之间的数字，现在是 \"" + text_of(value) + "\""};
    // Returns the trimmed text rather than the parsed double, so "0.70" is written as typed. The
    // formula takes it bare.
    return py::str(t);
}

// The browser's debugging address: a web address on the loopback interface only.
py::object loopback_address(py::handle self, const py::object& value) {
    // urlsplit's hostname is lowercased and is None when the address has no host. In that case h
    // stays empty and fails the loopback test.
    py::object parsed = vcore::import("urllib.parse").attr("urlsplit")(value);
    py::object host = parsed.attr("hostname");
    std::string h = host.is_none() ? "" : text_of(host);
    std::string scheme = text_of(parsed.attr("scheme"));
    bool loopback = h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
    if ((scheme != "http" && scheme != "ws") || !loopback)
        throw Refuse{"browser_url 必须是本机回环地址上的调试端口，例如 " + std::string(kEndpoint)};
    // The accepted value is written untrimmed, in double quotes with inner quotes doubled.
    return py::str("\"{}\"").format(value.attr("replace")("\"", "\"\""));
}

// A pixel size checked as a whole number from 1 to kMostPixels and then written bare. `what` names
// the field in the refusal.
Arg sized(const char* key, const char* what) { return custom(key, whole_number(what, 1, kMostPixels)); }

// Turns (shown, actual) text pairs into combo choices whose values are texts.
std::vector<std::pair<std::string, Value>> pairs(std::initializer_list<std::pair<const char*, const char*>> l) {
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& [shown, actual] : l) out.emplace_back(shown, Value(actual));
    return out;
}

// Built once on first call and never freed, so the returned reference stays valid for the life of
// the program. The value "4" (custom size) is the one the picture dialogs' toggle watches.
const std::vector<std::pair<std::string, Value>>& modes() {
    static const auto* m = new std::vector<std::pair<std::string, Value>>(pairs(
        {{"保持宽高比适合单元格", "1"}, {"拉伸或压缩适合单元格", "2"}, {"保持原始大小", "3"}, {"自定义大小", "4"}}));
    return *m;
}

// The values are booleans, so a yes/no row yields true or false rather than the shown words.
std::vector<std::pair<std::string, Value>> yes_no() { return {{"是", Value(true)}, {"否", Value(false)}}; }

// The QR-code and picture dialogs: size rows shown only for the custom size.
DialogSpec picture_dialog(const char* cls, const char* name, const char* caption, const char* key,
                          const char* sample, const char* mode, const char* function) {
    DialogSpec s = tool(cls, name, 0.2, 0.4);
    // The mode combo's change handler on_mode_change is paired in the Toggle below with the mode
    // key, the value "4" and both kept frame names. The frame names given to keep() must match
    // those in the Toggle.
    s.rows = {input_row(caption, key, sample).need(),
              combo_row("第二步：图片的调整大小模式", "mode", modes(), mode).calls("on_mode_change"),
              entry_row("第三步：以像素为单位的图片高度", "height", "120").keep("height_entry_frame"),
              entry_row("第四步：以像素为单位的图片宽度", "width", "120").keep("width_entry_frame")};
    s.toggles = {Toggle{"on_mode_change", "mode", "4", {"height_entry_frame", "width_entry_frame"}}};
    // The argument order must match the function: content through the quoting rule, mode bare (its
    // values are digit texts), then height and width. The height and width checks are in the
    // argument list whatever the mode.
    s.formulas = {formula(function, {rule(key), bare("mode"), sized("height", "图片高度"), sized("width", "图片宽度")})};
    return s;
}

// The two rows that end every language-model dialog.
void reasoning_rows(DialogSpec& s, const char* switch_step, const char* temperature_step) {
    // The switch defaults to false ("否") and the temperature to "1". The step prefixes are passed
    // in so the numbering continues from the dialog's own rows.
    s.rows.push_back(combo_row(std::string(switch_step) + "是否显示推理过程", "is_show_reasoning", yes_no(), false));
    s.rows.push_back(entry_row(std::string(temperature_step) + "回答的创意性，0-2之间", "temperature", "1"));
}

// Written bare so the combo's boolean reaches the formula unquoted.
Arg reasoning() { return bare("is_show_reasoning"); }
// Goes through temperature(), so a value outside 0 to 2 is refused before the formula is written.
Arg temp() { return custom("temperature", temperature); }

// Builds a language-model task dialog. The arguments are the content, then the task's own `middle`
// arguments in order, then the reasoning switch and the temperature. rows must not be empty,
// because front() is called on it.
DialogSpec task_dialog(const char* cls, const char* name, double height, std::vector<Row> rows,
                       const char* function, std::vector<Arg> middle, const char* switch_step,
                       const char* temperature_step) {
    DialogSpec s = tool(cls, name, 0.2, height);
    s.rows = std::move(rows);
    // Every caller puts the content input first, and its key must be "content" to match
    // rule("content") below.
    s.rows.front().need();  // the content
    reasoning_rows(s, switch_step, temperature_step);
    std::vector<Arg> args{rule("content")};
    for (auto& a : middle) args.push_back(std::move(a));
    args.push_back(reasoning());
    args.push_back(temp());
    s.formulas = {formula(function, std::move(args))};
    return s;
}

// ---- the crawler dialog's browser ----------------------------------------------------

// The browser program: Chrome under the usual Windows folders, then a Chromium or
// Chrome on the search path (Linux and macOS installs); None when there is none.
py::object find_browser() {
    py::object os = vcore::import("os");
    py::object environ = os.attr("environ");
    // Each Windows base-folder variable is tried in this order. Unset or empty ones are skipped,
    // and the first chrome.exe that exists wins.
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
        py::object base = environ.attr("get")(var, "");
        if (!PyObject_IsTrue(base.ptr())) continue;
        py::object path = os.attr("path").attr("join")(base, "Google", "Chrome", "Application", "chrome.exe");
        if (PyObject_IsTrue(os.attr("path").attr("exists")(path).ptr())) return path;
    }
    py::object which = vcore::import("shutil").attr("which");
    // Falls back to the search path in this order and returns the first name shutil.which
    // resolves.
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "chrome"}) {
        py::object found = which(name);
        if (!found.is_none()) return found;
    }
    return py::none();
}

// The debugging browser's own profile folder, per user (never a fixed drive).
py::object profile_folder() { return vcore::own_data_folder({"chrome_debug_profile"}); }

// Runs as the dialog's before_rows step and stores the launch command on the dialog. When no
// browser is found the list stays empty, and open_chrome treats that as not configured. The port
// and address match kEndpoint.
void find_browser_step(py::handle self) {
    py::list parts;
    py::object program = find_browser();
    if (!program.is_none()) {
        parts.append(program);
        parts.append("--remote-debugging-port=9222");
        parts.append("--remote-debugging-address=127.0.0.1");
        // The dedicated user-data-dir keeps the debugging browser apart from any other profile.
        parts.append(py::str("--user-data-dir={}").format(profile_folder()));
    }
    self.attr("chrome_start_cmd_parts") = parts;
}

// Prints the message and also shows it in a Tk error box titled 错误.
void tell(const std::string& text) {
    py::print(py::str(text));
    vcore::import("tkinter.messagebox").attr("showerror")("错误", py::str(text));
}

// Handler for the first-step button. It starts the stored command without waiting for it.
// FileNotFoundError and any other Exception are shown to the user; anything that is not an
// Exception, such as KeyboardInterrupt, is rethrown. It always returns None.
py::object open_chrome(Args& a) {
    py::object parts = a.self.attr("chrome_start_cmd_parts");
    if (!PyObject_IsTrue(parts.ptr())) {
        tell("Chrome path not configured. Cannot open Chrome.");
        return py::none();
    }
    try {
        vcore::import("subprocess").attr("Popen")(parts);  // an argument list, no shell
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) {
            tell("Error: Chrome executable not found. Please ensure Chrome is installed.");
        } else if (e.matches(PyExc_Exception)) {
            tell("Error opening Chrome: " + text_of(e.value()));
        } else {
            throw;
        }
    }
    return py::none();
}

// Decides whether the crawler writes vt_crawlerAll: only a truthy next_button value does. A
// missing or empty value, or a truth test that fails (-1), counts as not given. Only the first
// "next_button" entry is looked at.
bool next_button_given(const Values& values) {
    for (const auto& [k, v] : values)
        if (k == "next_button") return PyObject_IsTrue(v.ptr()) == 1;
    return false;
}

// ---- the minute-quote dialog's symbols ------------------------------------------------

py::list symbol_list() {
    // A fixed list of (symbol, name) tuples. symbol() also uses it to recognise typed lines.
    py::list out;
    out.append(py::make_tuple("sz000001", "平安银行"));
    out.append(py::make_tuple("sz000002", "万科"));
    return out;
}

// Backs the searchable row's get_all_symbols method; the call's arguments are ignored.
py::object all_symbols(Args&) { return symbol_list(); }

const char* kSymbolsDoc =
    "\n"
    "        获取所有股票代码\n"
    "        可改为从股票代码联想服务取得，例如其应答：\n"
    "        var suggestvalue=\"平安银行,11,000001,sz000001,平安银行,,平安银行,99,1,ESG,,\";\n"
    "        ";

// Choosing a line of the symbol list puts its symbol into the row (the searchable
// row writes a pair's first item); a typed line of the list ("sz000001 平安银行") also
// writes its symbol; any other typed text is written as typed. In double quotes either way.
py::object symbol(py::handle, const py::object& value) {
    // Splits on whitespace at most once. "sz000001 平安银行" gives a first part that matches a listed
    // symbol, so only "sz000001" is written. "abc def" keeps its whole text, and a single word is
    // written whole.
    py::object text = py::str(value);
    py::list parts = text.attr("split")(py::none(), 1);
    if (py::len(parts) == 2) {
        py::object first = parts[0];
        for (auto pair : symbol_list())
            if (py::object(py::reinterpret_borrow<py::tuple>(pair)[0]).equal(first)) text = first;
    }
    return py::str("\"{}\"").format(text.attr("replace")("\"", "\"\""));
}

}  // namespace

// Builds every dialog in a fixed order. Each block fills one DialogSpec and moves it into the
// list.
std::vector<DialogSpec> dialogs() {
    std::vector<DialogSpec> out;

    // Default modes differ: "3" (original size) for the QR code, "4" (custom size) for the
    // picture.
    out.push_back(picture_dialog("QrCodeDialog", "二维码", "第一步：二维码内容", "words", "https://www.example.com",
                                 "3", "vt_Qrcode"));
    out.push_back(picture_dialog("ImageDialog", "图片", "第一步：图片的网址", "url",
                                 "https://www.example.com/images/logo.png", "4", "vt_Image"));
    {
        DialogSpec s = tool("VideoDialog", "视频", 0.2, 0.3);
        s.rows = {input_row("第一步：视频的网址", "url", "https://www.example.com/watch?v=demo").need(),
                  combo_row("第二步：视频的下载类型", "media_type", pairs({{"下载视频", "video"}, {"下载音频", "audio"}}),
                            "video"),
                  entry_row("第三步：代理地址[可选]", "proxy", "")};
        // The proxy row is not marked required, and media_type takes the combo's "video" or
        // "audio".
        s.formulas = {formula("vt_Video", {rule("url"), quoted("media_type"), quoted("proxy")})};
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("DownloadDialog", "下载", 0.2, 0.3);
        s.rows = {input_row("第一步：下载的网址", "url", "http://www.example.com/files/REPORT.PDF").need(),
                  input_row("第二步：下载后的文件名", "file_name", "年度报告.pdf").need()};
        s.formulas = {formula("vt_Download", {rule("url"), rule("file_name")}, ", ")};
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("MailDialog", "邮件", 0.2, 0.4);
        s.rows = {input_row("第一步：邮件的标题", "subject"), input_row("第二步：邮件的正文", "body"),
                  range_row("第三步：收件人列表", "recipients").need(), range_row("第四步：附件列表（可选）", "filename")};
        // Recipients and attachments are range rows written bare, unquoted. Only recipients is
        // required.
        s.formulas = {formula("vt_Mail", {rule("subject"), rule("body"), bare("recipients"), bare("filename")})};
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("LLMDialog", "LLM", 0.2, 0.4);
        s.rows = {input_row("第一步：提示词", "prompt").need(), range_row("第二步：辅助用", "input_var"),
                  entry_row("第三步：system角色定义", "system_content", "你是一个乐于助人的AI助手")};
        reasoning_rows(s, "第四步：", "第五步：");
        // Argument order: prompt, helper range, system role text, reasoning switch, temperature.
        s.formulas = {formula("vt_LLM", {rule("prompt"), bare("input_var"), quoted("system_content"), reasoning(),
                                         temp()})};
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("LLMDialogEx", "LLMEx", 0.3, 0.4);
        s.rows = {range_row("第一步：示例区域(含两列，第一列为输入，第二列为输出)", "examples").need(),
                  range_row("第二步：输入区域(仅一列)", "inputs").need()};
        reasoning_rows(s, "第三步：", "第四步：");
        // Both ranges are written bare; this dialog has no content row.
        s.formulas = {formula("vt_LLMEx", {bare("examples"), bare("inputs"), reasoning(), temp()})};
        out.push_back(std::move(s));
    }
    out.push_back(task_dialog(
        "LLMDialogTranslate", "LLM翻译", 0.3,
        {input_row("第一步：需要翻译的内容", "content"),
         combo_row("第二步：翻译为", "language",
                   pairs({{"中文", "zh"}, {"英文", "en"}, {"日语", "ja"}, {"韩语", "ko"}, {"法语", "fr"},
                          {"德语", "de"}, {"俄语", "ru"}, {"西班牙语", "es"}}),
                   "en")},
        "vt_LLM_translate", {quoted("language")}, "第三步：", "第四步："));
    out.push_back(task_dialog("LLMDialogCategorize", "LLM分类", 0.3,
                              {input_row("第一步：需要分类的内容", "content"),
                               entry_row("第二步：分类的类别(分类用逗号隔开)", "category", "乐观，悲观，中性，无法确定")
                                   .need()},
                              "vt_LLM_categorize", {quoted("category")}, "第三步：", "第四步："));
    out.push_back(task_dialog(
        "LLMDialogExtract", "LLM提取", 0.3,
        {input_row("第一步：需要提取的内容", "content"),
         combo_row("第二步：提取内容", "extract_type",
                   pairs({{"邮箱", "email"}, {"电话", "phone"}, {"微信号", "wechat_account"}, {"网址", "url"},
                          {"姓名", "name"}, {"地址", "address"}, {"公司", "company"}, {"职位", "position"},
                          {"行业", "industry"}, {"部门", "department"}}),
                   "email")},
        "vt_LLM_extract", {quoted("extract_type")}, "第三步：", "第四步："));
    // length is quoted as text and is not checked as a number.
    out.push_back(task_dialog(
        "LLMDialogRewrite", "LLM润色", 0.5,
        {input_row("第一步：需要改写的内容", "content"),
         combo_row("第二步：语气", "tone",
                   pairs({{"友好", "friendly"}, {"愤怒", "angry"}, {"断言", "assertive"}, {"自信", "confident"},
                          {"合作", "cooperative"}, {"好奇", "curious"}, {"有同理心", "empathetic"},
                          {"鼓励", "encouraging"}, {"热情", "enthusiastic"}, {"兴奋", "excited"}, {"有趣", "funny"},
                          {"愉快", "joyful"}, {"乐观", "optimistic"}, {"专业", "professional"}, {"悲伤", "sad"},
                          {"严肃", "serious"}, {"惊讶", "surprised"}, {"担忧", "worried"}}),
                   "friendly"),
         combo_row("第三步：格式", "format",
                   pairs({{"纯文本", "plain text"}, {"HTML", "HTML"}, {"JSON", "JSON"}, {"Markdown", "Markdown"},
                          {"XML", "XML"}, {"CSV", "CSV"}}),
                   "plain text"),
         combo_row("第四步：写作风格", "writingStyle",
                   pairs({{"学术", "academic"}, {"商业", "business"}, {"随意", "casual"}, {"有创意", "creative"},
                          {"描述性", "descriptive"}, {"情感化", "emotional"}, {"说明性", "expository"},
                          {"正式", "formal"}, {"非正式", "informal"}}),
                   "academic"),
         entry_row("第五步：长度", "length", "30")},
        "vt_LLM_rewrite", {quoted("tone"), quoted("format"), quoted("writingStyle"), quoted("length")}, "第六步：",
        "第七步："));
    {
        DialogSpec s = tool("LLMDialogGen", "LLMGen", 0.2, 0.5);
        s.rows = {range_row("第一步：输入区域(仅一列)", "input_data").need(),
                  entry_row("第二步：生成的数据数量", "num", "10")};
        reasoning_rows(s, "第三步：", "第四步：");
        // The count is checked as a whole number from 1 to kMostItems before it is written bare.
        s.formulas = {formula("vt_LLMGen", {bare("input_data"), custom("num", whole_number("生成的数据数量", 1, kMostItems)),
                                            reasoning(), temp()})};
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("CrawlerDialog", "Crawler", 0.3, 0.5);
        s.before_rows = find_browser_step;
        // These two rows are built separately so cell() and need() are applied before they are
        // placed in the row list.
        Row list_row = range_row("第二步：获取待爬虫的列表（通过xpath）", "xpath").cell().need();
        Row next_row = range_row("第六步：next_button（可选）", "next_button").cell();
        s.rows = {button_row("第一步：打开一个debug的chrome", "on_open_chrome"), list_row,
                  range_row("第三步：配置列表元素的具体字段（通过xpath）", "sub_xpaths").need(),
                  combo_row("第四步：是否保留历史", "is_cumulative", yes_no(), false),
                  combo_row("第五步：是否刷新", "is_reload", yes_no(), false), next_row,
                  entry_row("第七步：browser_url", "browser_url", kEndpoint)};
        // Only vt_crawlerAll takes browser_url, checked by loopback_address. vt_Crawler takes the
        // history and reload switches instead. Which one is written depends on next_button_given,
        // attached as the first formula's condition.
        Formula all = formula("vt_crawlerAll", {quoted("xpath"), quoted("sub_xpaths"), quoted("next_button"),
                                                custom("browser_url", loopback_address)});
        all.when = next_button_given;
        s.formulas = {all, formula("vt_Crawler", {quoted("xpath"), quoted("sub_xpaths"), quoted("is_cumulative"),
                                                  quoted("is_reload")})};
        // Binds the first row's button name to open_chrome.
        s.methods = {Method{"on_open_chrome", {}, nullptr, open_chrome}};
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("GenPubKeyDialog", "GenPubKey", 0.2, 0.3);
        s.rows = {entry_row("第一步：用户私钥", "user_privkey").need()};
        s.formulas = {formula("vt_GenPubKey", {quoted("user_privkey")})};
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("EncryptDialog", "Encrypt", 0.2, 0.3);
        s.rows = {input_row("第一步：明文", "plaintext").need()};
        s.formulas = {formula("vt_Encrypt", {rule("plaintext")})};
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("DecryptDialog", "Decrypt", 0.2, 0.3);
        s.rows = {range_row("第一步：密文", "encrypted_data").need(),
                  password_row("第二步：私钥", "private_key_str").need()};
        // The key comes before the data, the reverse of the row order.
        s.formulas = {formula("vt_Decrypt", {quoted("private_key_str"), bare("encrypted_data")})};
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("TTSDialog", "TTS", 0.2, 0.3);
        s.rows = {entry_row("第一步：文字", "text").need()};
        s.formulas = {formula("vt_tts", {quoted("text")})};
        out.push_back(std::move(s));
    }
    {
        // the delay may stay empty: the function then waits its own default time
        DialogSpec s = tool("NoticeDialog", "Notice", 0.2, 0.3);
        s.rows = {entry_row("第一步：通知标题", "title"), entry_row("第二步：通知内容", "content").need(),
                  entry_row("第三步：几秒后发送通知", "delay_seconds")};
        // The delay is checked as a whole number from 0 to kMostDelay, and it may be left empty.
        s.formulas = {formula("vt_Notice", {quoted("title"), quoted("content"),
                                            custom("delay_seconds", whole_number_or_empty("几秒后发送通知", 0, kMostDelay))})};
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("ConvertMediaDialog", "ConvertMedia", 0.2, 0.3);
        s.rows = {input_row("第一步：原文件地址", "src").need(), input_row("第二步：目标文件地址", "dest").need()};
        s.formulas = {formula("vt_Convert_Media", {quoted("src"), quoted("dest")})};
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("IdcardDialog", "Idcard", 0.2, 0.3);
        s.rows = {input_row("第一步：身份证号", "idcard", "11010519491231002X").need()};
        s.formulas = {formula("vt_idcard_info", {rule("idcard")})};
        // The only dialog here marked as an array formula.
        s.array_formula = true;
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("BankcardDialog", "Bankcard", 0.2, 0.3);
        s.rows = {input_row("第一步：银行卡号", "bankcard", "6222020000000000000").need()};
        s.formulas = {formula("vt_validate_bank_card", {rule("bankcard")})};
        out.push_back(std::move(s));
    }
    {
        DialogSpec s = tool("QuoteMinuteDialog", "QuoteMinute", 0.2, 0.3);
        s.rows = {searchable_row("第一步：股票代码", "symbol", "get_all_symbols").need()};
        // The symbol is written through symbol(), not the quoting rule.
        s.formulas = {formula("vq_MinuteK", {custom("symbol", symbol)})};
        // Exposes the symbol list as get_all_symbols with kSymbolsDoc as its doc.
        s.methods = {Method{"get_all_symbols", {}, kSymbolsDoc, all_symbols}};
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace toolforms
