// What the chart dialogs share: the chart-named texts, the map-name list and
// the colour series.
#include "plotforms.hpp"

namespace plotforms {
using namespace vcore;

// Wraps the text in a newline plus four-space indent on both sides; "X" becomes "\n    X\n    ".
std::string doc_line(const std::string& text) { return "\n    " + text + "\n    "; }

// Every chart dialog starts from this: width 0.3 of the screen, the caller's height, and a doc,
// title, tutorial link and sample sheet name all built from the chart name. The callers then
// overwrite or fill in the rest.
DialogSpec chart(const char* cls, const std::string& chart_name, double height) {
    DialogSpec s;
    s.name = cls;
    s.doc = doc_line(chart_name + "配置对话框");
    s.title = "生成" + chart_name;
    s.width = 0.3;
    s.height = height;
    s.link = Link{"查看" + chart_name + "使用教程", kWebsiteUrl};
    s.sample = Sample{chart_name + "示例数据", {}, {}};
    return s;
}

Formula formula(const char* name, std::vector<Arg> args) {
    Formula f;
    f.name = name;
    f.args = std::move(args);
    return f;
}

namespace {

// The map names of the chart library's registry, the five usual ones first.
py::object all_map_names(Args&) {
    // These five names always come first and in this order. `fixed_names` is a copy taken before
    // the registry is read, so the duplicate check below covers only these five.
    static const char* const fixed[] = {"china", "china-cities", "world", "world_china_provinces", "广东"};
    py::object filenames = vcore::import("pyecharts.datasets").attr("FILENAMES");
    py::list names;
    for (const char* f : fixed) names.append(py::str(f));
    py::list fixed_names(names);
    // Each registry entry whose first path starts with "maps/" is a map. A truth test that fails
    // (-1) re-raises the pending Python error; names already among the fixed five are skipped.
    for (auto item : filenames.attr("items")()) {
        py::object name = item[py::int_(0)];
        py::object path = item[py::int_(1)][py::int_(0)];
        py::object is_map = path.attr("startswith")("maps/");
        int yes = PyObject_IsTrue(is_map.ptr());
        if (yes < 0) throw py::error_already_set();
        if (!yes) continue;
        if (fixed_names.contains(name)) continue;
        names.append(name);
    }
    return names;
}

}  // namespace

Method map_names_method() {
    Method m;
    m.name = "get_all_map_names";
    m.doc = "获取所有地图名称";
    m.body = all_map_names;
    m.before = "_update_column_dropdowns";
    return m;
}

// A searchable row filled by get_all_map_names. A dialog that uses it must also list
// `map_names_method()` in its methods, as geo, geo_line, map_ts and map_bar do.
Row map_row(const char* caption) { return searchable_row(caption, "map_type", "get_all_map_names"); }

std::vector<Value> colour_series() {
    return {"蓝色", "红色", "黄色", "绿色", "紫色", "橙色", "青色", "粉色", "棕色", "灰色"};
}

}  // namespace plotforms
