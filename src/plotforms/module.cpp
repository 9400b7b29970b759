// vantorpy.plotforms: importing it imports its libraries and creates the chart
// dialog classes and the factory; no window is opened and nothing is read.
#include <pybind11/pybind11.h>

#include "plotforms.hpp"

namespace py = pybind11;
using namespace vcore;

namespace {

// chart-type key -> dialog class, in the order the factory lists them
const std::vector<std::pair<const char*, const char*>> kKeys = {
    {"wordcloud", "WordCloudDialog"},
    {"line", "LineChartDialog"},
    {"pie", "PieChartDialog"},
    {"bar", "BarChartDialog"},
    {"scatter", "ScatterChartDialog"},
    {"geo", "GeoChartDialog"},
    {"geoline", "GeoLineChartDialog"},
    {"map", "MapDialog"},
    {"network", "NetworkChartDialog"},
    {"pie_bar", "PieBarChartDialog"},
    {"rank", "RankChartDialog"},
    {"rank_wind", "RankWindChartDialog"},
    {"line3d", "Line3dChartDialog"},
    {"area", "AreaChartDialog"},
    {"scatter3d", "Scatter3dChartDialog"},
    {"sankey", "SankeyChartDialog"},
    {"treemap", "TreemapChartDialog"},
    {"sunburst", "SunburstChartDialog"},
    {"map_ts", "MapTsChartDialog"},
    {"surface3d", "Surface3dChartDialog"},
    {"pie_ts", "PieTsChartDialog"},
    {"map_bar", "MapBarChartDialog"},
    {"bar3d", "Bar3dChartDialog"},
    {"heatmap", "HeatmapChartDialog"},
    {"waterfall", "WaterfallChartDialog"},
    {"funnel", "FunnelChartDialog"},
    {"graph", "GraphChartDialog"},
    {"tree", "TreeChartDialog"},
    {"funnel_pyramid", "FunnelPyramidChartDialog"},
    {"candlestick", "CandlestickChartDialog"},
    {"sankey_financial", "SankeyFinancialChartDialog"},
    {"kchart", "KChartDialog"},
};

const char* kCreateDoc =
    "\n"
    "        创建图表对话框\n"
    "\n"
    "        参数:\n"
    "        - chart_type: 图表类型\n"
    "        - control: Ribbon控件对象（可选）\n"
    "\n"
    "        返回:\n"
    "        - 对应类型的对话框实例\n"
    "        ";

}  // namespace

PYBIND11_MODULE(plotforms, m) {
    using namespace plotforms;
    set_this_module(m);

    // libraries, in the order the module names them
    import_into(m, "numpy", "np");
    import_into(m, "math");
    import_name_into(m, "typing", "Union");
    import_into(m, "webbrowser");
    import_into(m, "tkinter", "tk");
    import_name_into(m, "tkinter", "ttk");
    import_name_into(m, "tkinter", "messagebox");
    import_into(m, "xloil", "xlo");
    py::object base = import_name_into(m, "vantorpy.formkit", "ChartDialogBase");

    // the dialog classes, each bound as soon as it exists
    for (auto* group : {&first_group, &second_group})
        for (auto& spec : (*group)()) {
            std::string name = spec.name;
            m.attr(name.c_str()) = make_dialog_class(std::move(spec), base, kModule);
        }

    m.attr("ChartDialogFactory") = make_factory(
        m, FactorySpec{"ChartDialogFactory", doc_line("图表对话框工厂，根据图表类型创建对应的对话框"), "chart_type", kCreateDoc,
                       "不支持的图表类型: ", kKeys},
        kModule);
}
