// vantorpy.formlaunch: the ribbon's way into the argument dialogs. Two dispatchers
// open a chart or tool dialog by key (a failure to open it ends in an error box, not
// in the host), and 48 ribbon callbacks each hand one fixed key to a dispatcher.
// Importing it imports its libraries and the two dialog factories and creates the
// functions; it opens no window, starts no thread and registers nothing.
#include <pybind11/pybind11.h>

#include <string>

#include "vcore/vcore.hpp"

namespace py = pybind11;
using namespace vcore;

namespace {

// Ask the factory (looked up by its module name at the time of the call) for a new
// dialog and show it on this thread; an error of the ordinary family ends in an error
// box instead. Exit requests and keyboard interrupts pass through, and so does an
// error raised while the box itself is shown.
py::object dispatch(const char* factory, Args& a) {
    try {
        py::object dialog = global(factory).attr("create_dialog")(a[1], a[0]);
        dialog.attr("show")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        PyObject* text = PyObject_Str(e.value().ptr());
        if (!text) throw py::error_already_set();
        py::object message = py::reinterpret_steal<py::object>(
            PyUnicode_Concat(py::str("创建对话框失败: ").ptr(), text));
        Py_DECREF(text);
        if (!message) throw py::error_already_set();
        py::dict kw;
        kw["title"] = "错误";
        kw["message"] = message;
        global("messagebox").attr("showerror")(**kw);
    }
    return py::none();
}

struct Callback {
    const char* key;
    const char* what;  // the docstring names the dialog
};

const Callback kCharts[] = {
    {"wordcloud", "词云图"},       {"sankey_financial", "桑基图（财务）"}, {"line", "折线图"},
    {"sankey", "桑基图"},          {"treemap", "树图"},                 {"line3d", "三维折线图"},
    {"area", "面积图"},            {"pie", "饼图"},                     {"bar", "柱状图"},
    {"scatter", "散点图"},         {"scatter3d", "3D散点图"},           {"geo", "地理图"},
    {"geoline", "地理线图"},       {"map", "地图"},                     {"map_bar", "地图柱状图"},
    {"bar3d", "3D柱状图"},         {"network", "网络图"},               {"pie_bar", "饼状柱状图"},
    {"rank", "排名图"},            {"rank_wind", "排名图（Wind）"},     {"sunburst", "旭日图"},
    {"surface3d", "3D曲面图"},     {"heatmap", "热力图"},               {"candlestick", "K线图"},
    {"funnel", "漏斗图"},          {"kchart", "K线图"},
};

const Callback kTools[] = {
    {"qrcode", "二维码"},        {"image", "图片"},          {"video", "视频"},
    {"download", "下载"},        {"mail", "邮件"},           {"llm", "LLM"},
    {"llmex", "LLMEx"},          {"llmgen", "LLMGen"},       {"llm_translate", "LLM翻译"},
    {"llm_categorize", "LLM分类"}, {"llm_extract", "LLM提取"}, {"llm_rewrite", "LLM改写"},
    {"crawler", "爬虫"},         {"genpubkey", "生成公钥"},   {"encrypt", "加密"},
    {"decrypt", "解密"},         {"tts", "TTS"},             {"notice", "公告"},
    {"convert_media", "多媒体文件格式转化"}, {"idcard", "身份证"}, {"bankcard", "银行卡"},
    {"quote_minute", "股票分钟行情"},
};

void define_dispatcher(py::module_& m, const char* name, const char* factory, const char* key_param,
                       const char* what, const char* key_text) {
    std::string doc = std::string("\n    显示") + what + "配置对话框\n\n    参数:\n    - control: Ribbon控件对象\n    - " +
                      key_param + ": " + key_text + "\n    ";
    FuncSpec s = function_spec(name, {arg("control"), arg(key_param)}, doc.c_str());
    def(m, s, [factory](Args& a) { return dispatch(factory, a); });
}

template <size_t N>
void define_callbacks(py::module_& m, const Callback (&table)[N], const char* dispatcher) {
    for (const Callback& c : table) {
        std::string name = std::string("show_") + c.key + "_dialog";
        std::string doc = std::string("Ribbon 按钮回调：弹出") + c.what + "配置对话框";
        FuncSpec s = function_spec(name, {arg("control")}, doc.c_str());
        py::str key(c.key);
        def(m, s, [dispatcher, key](Args& a) -> py::object {
            global(dispatcher)(a[0], key);  // the dispatcher as the module holds it now
            return py::none();
        });
    }
}

}  // namespace

PYBIND11_MODULE(formlaunch, m) {
    set_this_module(m);
    import_into(m, "tkinter", "tk");
    import_name_into(m, "tkinter", "messagebox");
    import_name_into(m, "vantorpy.plotforms", "ChartDialogFactory");
    define_dispatcher(m, "show_chart_dialog", "ChartDialogFactory", "chart_type", "图表", "图表类型");
    define_callbacks(m, kCharts, "show_chart_dialog");
    import_name_into(m, "vantorpy.toolforms", "ToolDialogFactory");
    define_dispatcher(m, "show_tool_dialog", "ToolDialogFactory", "tool_type", "工具", "工具类型");
    define_callbacks(m, kTools, "show_tool_dialog");
}
