// vantorpy.plotcells: the chart worksheet functions. Loading the module binds its
// libraries and host modules, sets the default fonts of plotly and matplotlib, appends
// the folder above the package to the module search path, defines the palettes and
// creates the chart functions. It opens no window, starts no thread and writes nothing.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>

#include "plotcells.hpp"
#include "vcore/lazy.hpp"

namespace py = pybind11;
using namespace vcore;

namespace plotcells {

namespace {
py::list colours(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* c : items) out.append(py::str(c));
    return out;
}
}  // namespace


bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace plotcells

PYBIND11_MODULE(plotcells, m) {
    using namespace plotcells;
    set_module(m);

    // 1. runtime modules
    import_into(m, "sys");
    import_into(m, "os");
    import_into(m, "time");
    import_into(m, "json");
    // 2. names of the helper module
    for (const char* name : {"catch_and_log", "RGB", "color_name_to_rgb", "load_to_dataframe"})
        import_name_into(m, "vantorpy.utils", name);
    // 3-6. plotting and table libraries; plotly's express charts, pyplot and seaborn
    // (with scipy's statistics) are imported when a chart first needs them
    lazy_import_into(m, "plotly.express", "px");
    import_into(m, "plotly.graph_objects", "go");
    lazy_import_into(m, "matplotlib.pyplot", "plt");
    import_name_into(m, "io", "BytesIO");
    import_name_into(m, "PIL", "Image");
    lazy_import_into(m, "seaborn", "sns");
    import_into(m, "numpy", "np");
    import_into(m, "pandas", "pd");
    import_into(m, "difflib");
    // 7. host modules
    import_into(m, "xloil.pillow");
    import_name_into(m, "xloil.pandas", "PDFrame");
    import_into(m, "xloil", "xlo");
    import_into(m, "xloil.matplotlib");
    // 8. plotly io
    py::object pio = import_into(m, "plotly.io", "pio");

    // 9. plotly font: every figure on the default template draws its texts in Microsoft YaHei
    py::object templates = pio.attr("templates");
    templates.attr("default") = "plotly";
    templates[py::str("plotly")].attr("layout").attr("font").attr("family") = "Microsoft YaHei";

    // 10. search path: the folder above the package, appended as it is
    const std::string script_dir = module_dir();
    m.attr("SCRIPT_DIR") = py::str(script_dir);
    vcore::import("sys").attr("path").attr("append")(
        py::str(std::filesystem::path(script_dir).parent_path().string()));

    // 11. matplotlib font and minus sign (matplotlib's settings, which pyplot uses once it
    // is imported)
    py::object rc = import("matplotlib").attr("rcParams");
    py::list sans;
    sans.append("SimHei");
    rc["font.sans-serif"] = sans;
    rc["axes.unicode_minus"] = false;

    // 12. palettes
    m.attr("DEFAULT_PALETTE") =
        colours({"#5470c6", "#91cc75", "#fac858", "#ee6666", "#73c0de", "#3ba272", "#fc8452",
                 "#9a60b4", "#ea7ccc", "#f0a6ca", "#d1b2ff", "#a2e4d7", "#ffb3b3", "#ffcc99",
                 "#c2f0c2", "#ffb3e6", "#c2c2f0", "#ff6666", "#ffccff", "#c2f0ff"});
    m.attr("DEFAULT_PALETTE2") = colours({"#313695", "#4575b4", "#74add1", "#abd9e9", "#e0f3f8", "#ffffbf",
                                          "#fee090", "#fdae61", "#f46d43", "#d73027", "#a50026"});
    py::dict series;
    series["蓝色"] = colours({"#ADD8E6", "#4682B4", "#104E8B"});
    series["红色"] = colours({"#FFA07A", "#DC143C", "#8B0000"});
    series["黄色"] = colours({"#FFFFE0", "#FFD700", "#B8860B"});
    series["绿色"] = colours({"#98FB98", "#3CB371", "#006400"});
    series["紫色"] = colours({"#E6E6FA", "#9370DB", "#4B0082"});
    series["橙色"] = colours({"#FFE4B5", "#FFA500", "#FF8C00"});
    series["青色"] = colours({"#E0FFFF", "#00CED1", "#008B8B"});
    series["粉色"] = colours({"#FFB6C1", "#FF69B4", "#C71585"});
    series["棕色"] = colours({"#F5DEB3", "#A0522D", "#654321"});
    series["灰色"] = colours({"#D3D3D3", "#A9A9A9", "#696969"});
    m.attr("COLOR_PALETTES") = series;

    // 13. plotly charts and their delivery
    define_delivery(m);
    define_sankey_income(m);
    define_express_family(m);

    // 14. ECharts options (imported with the first ECharts chart) and the default browser
    lazy_name_into(m, "pyecharts", "options", "opts");
    import_into(m, "webbrowser");

    // 15. the word cloud and the flow chart
    define_echarts_basic(m);

    // 16. the settings reader (places on the coordinate maps)
    import_name_into(m, "vantorpy.ribbon", "load_config");

    // 17. the map charts, the other ECharts charts, and the small charts of the dialogs'
    // own formulas
    define_maps(m);
    define_grids(m);
    define_switching(m);
    define_funnels(m);
    define_relations(m);
    define_extras(m);

    // 18. the entry script's test of a column it reshapes before a chart sees it (the
    // time-series pages get one column per date, no longer the user's column):
    // require_number_column(table, param, column, what) raises the charts' TypeError when
    // `column`, given to `param`, holds TRUE/FALSE or texts where the chart draws by
    // amount; `what` finishes "要用数字…". Answers None.
    def(m,
        function_spec("require_number_column", {arg("table"), typed("param", Check::Str), arg("column"),
                                                typed("what", Check::Str)}),
        [](Args& a) -> py::object {
            const std::string param = utf8(a[1]), what = utf8(a[3]);
            require_number_column(PyExc_TypeError, a[0], param.c_str(), a[2], {what.c_str()});
            return py::none();
        });
}
