// vantorpy.toolforms: importing it imports its libraries and creates the 22 tool
// dialog classes and the factory; no window is opened and nothing is read.
#include <pybind11/pybind11.h>

#include "toolforms.hpp"

namespace py = pybind11;
using namespace vcore;

namespace {

// tool-type key -> dialog class, in the order the factory lists them
const std::vector<std::pair<const char*, const char*>> kKeys = {
    {"qrcode", "QrCodeDialog"},
    {"image", "ImageDialog"},
    {"video", "VideoDialog"},
    {"download", "DownloadDialog"},
    {"mail", "MailDialog"},
    {"llm", "LLMDialog"},
    {"llmex", "LLMDialogEx"},
    {"llmgen", "LLMDialogGen"},
    {"llm_translate", "LLMDialogTranslate"},
    {"llm_categorize", "LLMDialogCategorize"},
    {"llm_extract", "LLMDialogExtract"},
    {"llm_rewrite", "LLMDialogRewrite"},
    {"crawler", "CrawlerDialog"},
    {"genpubkey", "GenPubKeyDialog"},
    {"encrypt", "EncryptDialog"},
    {"decrypt", "DecryptDialog"},
    {"tts", "TTSDialog"},
    {"notice", "NoticeDialog"},
    {"convert_media", "ConvertMediaDialog"},
    {"idcard", "IdcardDialog"},
    {"bankcard", "BankcardDialog"},
    {"quote_minute", "QuoteMinuteDialog"},
};

const char* kCreateDoc =
    "\n"
    "        创建工具对话框\n"
    "\n"
    "        参数:\n"
    "        - tool_type: 工具类型\n"
    "        - control: Ribbon控件对象（可选）\n"
    "\n"
    "        返回:\n"
    "        - 对应类型的对话框实例\n"
    "        ";

}  // namespace

PYBIND11_MODULE(toolforms, m) {
    using namespace toolforms;
    set_this_module(m);

    // libraries, in the order the module names them
    import_into(m, "os");
    import_into(m, "subprocess");
    import_into(m, "numpy", "np");
    import_into(m, "math");
    import_name_into(m, "typing", "Union");
    import_into(m, "webbrowser");
    import_into(m, "tkinter", "tk");
    import_name_into(m, "tkinter", "ttk");
    import_name_into(m, "tkinter", "messagebox");
    import_into(m, "xloil", "xlo");
    py::object base = import_name_into(m, "vantorpy.formkit", "ChartDialogBase");

    for (auto& spec : dialogs()) {
        std::string name = spec.name;
        m.attr(name.c_str()) = make_dialog_class(std::move(spec), base, kModule);
    }
    m.attr("ToolDialogFactory") = make_factory(
        m, FactorySpec{"ToolDialogFactory", "工具对话框工厂，根据工具类型创建对应的对话框", "tool_type", kCreateDoc,
                       "不支持的工具类型: ", kKeys},
        kModule);
}
