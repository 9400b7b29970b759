// Pages that change what they show: the pie and bar page, whose script morphs one chart
// into the other every two seconds (with a pause button), and the time-series pie, one
// pie per date on a playing timeline.
#include <pybind11/pybind11.h>

#include <string>

#include "plotcells.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace vcore;

namespace plotcells {

namespace {

// The page's own script. @PALETTE@, @ITEMS@, @NAMES@ and @VALUES@ are replaced by
// HTML-safe JSON texts.
const char* const kSwitchScript = R"JS(
var toggleBtn = document.createElement("button");
toggleBtn.id = "toggleBtn";
toggleBtn.textContent = "停止切换 / Pause";
toggleBtn.style.margin = "10px 0";
var chartHolder = document.getElementById("main_chart");
chartHolder.parentNode.insertBefore(toggleBtn, chartHolder.parentNode.firstChild);
var pieOption = {
    color: @PALETTE@,
    series: [{
        type: "pie", id: "distribution", radius: ["30%", "80%"],
        label: {show: true, position: "inside", formatter: "{b}: {d}%"},
        universalTransition: true, animationDurationUpdate: 1000,
        data: @ITEMS@
    }]
};
var barOption = {
    colorBy: "data",
    tooltip: {trigger: "axis", axisPointer: {type: "shadow"}},
    xAxis: {type: "category", data: @NAMES@, axisTick: {alignWithLabel: true}},
    yAxis: {type: "value"},
    series: [{
        type: "bar", id: "distribution", data: @VALUES@, barWidth: "60%",
        universalTransition: true, animationDurationUpdate: 1000,
        label: {show: true, position: "top", formatter: "{c}"}
    }]
};
var currentOption = pieOption;
var chart = echarts.init(chartHolder);
chart.setOption(pieOption);
var timer = null;
function doSwitch() {
    currentOption = currentOption === pieOption ? barOption : pieOption;
    chart.setOption(currentOption, true);
}
function startSwitching() {
    if (!timer) {
        timer = setInterval(doSwitch, 2000);
        toggleBtn.textContent = "停止切换 / Pause";
    }
}
function stopSwitching() {
    if (timer) {
        clearInterval(timer);
        timer = null;
        toggleBtn.textContent = "开始切换 / Resume";
    }
}
toggleBtn.addEventListener("click", function () {
    if (timer) { stopSwitching(); } else { startSwitching(); }
});
startSwitching();
)JS";

// The pie of one set of (name, value) pairs, as both pages draw it.
py::object distribution_pie(const py::list& pairs, py::handle title) {
    py::object pie = echarts_class("Pie")("init_opts"_a = echarts_init("main_chart"));
    py::list radius;
    radius.append("30%");
    radius.append("80%");
    // The library's pie cannot take an empty list: it is given one pair, taken out again.
    const bool none = pairs.empty();
    py::list given = none ? py::list() : pairs;
    if (none) given.append(py::make_tuple("", 0));
    // The label options put "name: percent%" inside each slice in white, the same formatter ("{b}:
    // {d}%") that the page script's pieOption uses, so the first frame looks like the script's
    // pie.
    pie.attr("add")("series_name"_a = "", "data_pair"_a = given, "radius"_a = radius,
                    "label_opts"_a = opt("LabelOpts", py::dict("position"_a = "inside", "formatter"_a = "{b}: {d}%",
                                                               "color"_a = "#fff")));
    // The placeholder pair is removed again from the built options: the last series' data and the
    // first legend's data are both set to empty lists, so an empty frame draws an empty ring, not
    // a nameless slice of 0.
    if (none) {
        py::object options = pie.attr("options");
        options[py::str("series")][py::int_(-1)][py::str("data")] = py::list();
        options[py::str("legend")][py::int_(0)][py::str("data")] = py::list();
    }
    // `pie_bar` substitutes the same DEFAULT_PALETTE into the script's @PALETTE@, so slice colours
    // stay the same when the script takes over drawing.
    pie.attr("set_colors")(G("DEFAULT_PALETTE"));
    // Universal transition with a 1000 ms update matches the script's series settings, so the
    // morph between pie and bar is animated in both directions.
    pie.attr("set_series_opts")("universal_transition"_a = true, "animation_duration_update"_a = 1000);
    pie.attr("set_global_opts")("title_opts"_a = opt("TitleOpts", py::dict("title"_a = title)));
    return pie;
}

// The arguments are the frame, the name column, the value column and the title, in that order.
// Non-empty frames are checked first: names must be filled, and values must be numbers that are
// not below 0. Only then are both columns read into lists.
py::object pie_bar(Args& a) {
    py::object df = a[0];
    py::list names, values;
    if (row_count(df) > 0) {
        require_filled_column(PyExc_TypeError, df, "name_column", a[1], "饼图和柱状图的每一块都要有名称");
        require_number_column(PyExc_TypeError, df, "value_column", a[2],
                              {"定各块的大小", false, "饼图和柱状图的每一块都要有大小", false, "饼图和柱状图的各块不能小于 0"});
        names = column_list(df, a[1]);
        values = column_list(df, a[2]);
    } else {
        df[a[1]];
        df[a[2]];
    }
    py::list items, pairs;
    // `names` and `values` come from the same frame, so they are the same length. `items` feeds
    // the script's pie as {name, value} objects and `pairs` feeds the library pie as tuples. With
    // no rows both stay empty.
    for (size_t i = 0; i < names.size(); ++i) {
        items.append(py::dict("name"_a = names[i], "value"_a = values[i]));
        pairs.append(py::make_tuple(names[i], values[i]));
    }
    // The script is copied before substitution. Each placeholder is replaced by a JSON text; for
    // example, names ["电视", "手机"] turn @NAMES@ into a two-element array for the bar's category
    // axis.
    std::string script = kSwitchScript;
    replace_placeholder(script, "@PALETTE@", script_json(G("DEFAULT_PALETTE")));
    replace_placeholder(script, "@ITEMS@", script_json(items));
    replace_placeholder(script, "@NAMES@", script_json(names));
    replace_placeholder(script, "@VALUES@", script_json(values));
    // The page holds the library-drawn pie, a bar whose axis carries only the names, and the
    // script. The script then redraws the pie's element and toggles it between the two options
    // every 2000 ms.
    py::object page = switching_page(distribution_pie(pairs, a[3]), names, script);
    return echarts_deliver(page, py::str("pie_bar.html"), "输出饼图和柱状图");
}

// The date columns (third argument) are turned into a Python list whatever iterable they came in,
// so they can be indexed by the positions that `date_order` returns.
py::object pie_ts(Args& a) {
    py::object df = a[0];
    py::list points(vcore::import("builtins").attr("list")(a[2]));
    py::object timeline = playing_timeline();
    // dates in calendar order, whatever their texts look like
    const std::vector<size_t> order = date_order(points);
    const bool empty = row_count(df) == 0;
    // The names are read once and reused for every date; each date column is a column of the same
    // frame, so values[i] belongs with names[i].
    py::list names = empty ? py::list() : column_list(df, a[1]);
    for (size_t k : order) {
        py::object point = points[k];
        py::list values = empty ? py::list() : column_list(df, point);
        if (empty) df[point];
        py::list pairs;
        for (size_t i = 0; i < names.size(); ++i) pairs.append(py::make_tuple(names[i], values[i]));
        // One pie per date is added to the timeline, labelled with the column's text and shown in
        // calendar order. Every pie carries the same title.
        timeline.attr("add")(distribution_pie(pairs, a[3]), py::str(point));
    }
    return echarts_deliver(timeline, py::str("piets.html"), "输出饼图序列");
}

}  // namespace

// The timeline plays on its own and loops, showing each frame for 1500 ms. It lies horizontally at
// the bottom, with its controls on the right.
py::object playing_timeline() {
    py::object timeline = echarts_class("Timeline")("init_opts"_a = echarts_init("main_chart"));
    timeline.attr("add_schema")("orient"_a = "horizontal", "is_auto_play"_a = true, "is_loop_play"_a = true,
                                "play_interval"_a = 1500, "control_position"_a = "right", "pos_bottom"_a = "0",
                                "is_timeline_show"_a = true);
    return timeline;
}

// The bar gets no series, only the names on its x axis. It sits in "main_chart_bar" so it does not
// clash with the "main_chart" element that the script looks up.
py::object switching_page(const py::object& chart, const py::list& names, const std::string& script) {
    // The bar stands on the page under an id of its own; the script draws in the chart's.
    py::object bar = echarts_class("Bar")("init_opts"_a = echarts_init("main_chart_bar"));
    bar.attr("add_xaxis")(names);
    py::object page = echarts_class("Page")();
    page.attr("add")(chart, bar);
    page.attr("add_js_funcs")(str(script));
    return page;
}

// Name column, value column and title must be strings, and the title defaults to "". The frame and
// the date columns are passed on unchecked.
void define_switching(py::module_& m) {
    def_table(m, function_spec("pie_bar", {arg("df"), typed("name_column", Check::Str), typed("value_column", Check::Str),
                                     typed("title", Check::Str, py::str(""))}),
        pie_bar);
    def_table(m, function_spec("pie_ts", {arg("df"), typed("name_column", Check::Str), arg("date_columns"),
                                    typed("title", Check::Str, py::str(""))}),
        pie_ts);
}

}  // namespace plotcells
