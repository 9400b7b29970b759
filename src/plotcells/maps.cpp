// Map charts: the map-name check, the user's places from the settings, the geographic
// heat map, the route map, the choropleth map, the time-series map and the map and bar
// page.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "plotcells.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace vcore;

namespace plotcells {

namespace {

const char* const kNoRows = "数据区域没有数据行，未生成地图";

// The names of the chart library's maps: the entries of its file table that are map files.
py::list map_names() {
    py::object files = vcore::import("pyecharts.datasets").attr("FILENAMES");
    py::list names;
    for (auto item : files.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object where = kv[1];
        py::object path = PyTuple_Check(where.ptr()) || PyList_Check(where.ptr()) ? py::object(where[py::int_(0)]) : where;
        if (is_str(path) && utf8(path).rfind("maps/", 0) == 0) names.append(kv[0]);
    }
    return names;
}

// Empty when `maptype` names a map; otherwise the message for the cell.
std::string map_check(py::handle maptype) {
    py::list names = map_names();
    int known = PySequence_Contains(names.ptr(), maptype.ptr());
    if (known < 0) throw py::error_already_set();
    if (known) return {};
    py::list close = G("difflib").attr("get_close_matches")(maptype, names, "n"_a = 1);
    if (!close.empty()) return "参数maptype填" + utf8(maptype) + "有误，您可以尝试填  " + utf8(close[0]);
    return "参数maptype填" + utf8(maptype) + "有误，支持 中国 上海 广东 北京 之类的";
}

// ---- region names ----------------------------------------------------------------------
// A map names its regions in its own way (广东, 新疆, 北京; 广州市 in the map of 广东), while
// tables often use the full names (广东省, 新疆维吾尔自治区, 北京市). A name is matched to the
// map's own name when the two differ by an administrative suffix only.

// A rest that makes a full name out of a short one: 省, 市, 自治区, 壮族自治区, 特别行政区 ...
bool admin_suffix(std::string_view rest) {
    static const char* const whole[] = {"省", "市", "区", "县", "盟", "旗", "地区", "林区", "特别行政区", "特別行政區"};
    for (const char* w : whole)
        if (rest == w) return true;
    // an autonomous area, with its people's names before it (维吾尔自治区, 朝鲜族自治州)
    static const char* const autonomous[] = {"自治区", "自治州", "自治县", "自治旗"};
    constexpr size_t kLongestPeoples = 30;  // bytes: ten characters of names
    for (const char* a : autonomous) {
        std::string_view t(a);
        if (rest.size() >= t.size() && rest.size() <= t.size() + kLongestPeoples &&
            rest.substr(rest.size() - t.size()) == t)
            return true;
    }
    return false;
}

// `a` is `b` with an administrative suffix, or `b` is `a` with one
bool same_place(std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    return !a.empty() && b.size() > a.size() && b.substr(0, a.size()) == a && admin_suffix(b.substr(a.size()));
}

// The region that `name` stands for: itself when the list has it, otherwise the one
// region that differs from it by an administrative suffix only; empty when there is none,
// or several.
std::string region_for(const std::string& name, const std::vector<std::string>& regions,
                       const std::unordered_set<std::string>& known) {
    if (known.count(name)) return name;
    std::string found;
    for (const auto& r : regions) {
        if (!same_place(name, r)) continue;
        if (!found.empty() && found != r) return {};
        found = r;
    }
    return found;
}

// The names of the regions of the map `maptype`, read from its installed map file; false
// when the map file is not installed (nothing to match against then).
bool map_regions(py::handle maptype, std::vector<std::string>& out) {
    py::list names = map_names();
    int known = PySequence_Contains(names.ptr(), maptype.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) return false;
    py::object entry = vcore::import("pyecharts.datasets").attr("FILENAMES")[maptype];
    py::object os_path = vcore::import("os").attr("path");
    py::object path = os_path.attr("join")(installed_script_folder(),
                                           py::str("{}.{}").format(entry[py::int_(0)], entry[py::int_(1)]));
    if (!truthy(os_path.attr("isfile")(path))) return false;
    py::object open = vcore::import("builtins").attr("open");
    py::object text = read_all(open(path, "r", "encoding"_a = "utf-8"));
    // every feature's properties hold its name: {cp: [...], name: "广东", ...}
    py::list found = vcore::import("re").attr("findall")(
        R"RE(properties"?\s*:\s*\{(?:[^{}]*?,)?\s*"?name"?\s*:\s*"((?:[^"\\]|\\.)*)")RE", text);
    py::object loads = vcore::import("json").attr("loads");
    for (auto n : found) out.push_back(utf8(loads(py::str("\"{}\"").format(n))));
    return true;
}

// The table's region names as the map names them. Names the map has no region for stay
// as they are and are listed in `missing` (each once, in table order).
py::list to_map_names(const py::list& names, py::handle maptype, std::vector<std::string>& missing) {
    std::vector<std::string> regions;
    if (!map_regions(maptype, regions)) return names;
    std::unordered_set<std::string> known(regions.begin(), regions.end()), listed;
    py::list out;
    for (auto n : names) {
        if (is_str(n)) {
            std::string r = region_for(utf8(n), regions, known);
            if (!r.empty()) {
                out.append(str(r));
                continue;
            }
        }
        out.append(n);
        if (is_missing(n)) continue;  // an empty cell names no region
        std::string text = utf8(py::str(n));
        if (listed.insert(text).second) missing.push_back(text);
    }
    return out;
}

// The cell's text, naming the regions that the map has no place for.
py::str drawn_text(const char* text, const std::vector<std::string>& missing) {
    if (missing.empty()) return str(text);
    constexpr size_t kNamed = 10;
    std::string out = std::string(text) + "；地图中没有这些地区，未画出：";
    for (size_t i = 0; i < missing.size() && i < kNamed; ++i) out += (i ? "、" : "") + missing[i];
    if (missing.size() > kNamed) out += " 等" + std::to_string(missing.size()) + "个";
    return str(out);
}

// The user's places, read from the settings for this chart: the entries of its "geo" list.
py::list configured_places() {
    return settings_places(G("load_config")().attr("get")("geo", py::list()));
}

// Registers the places on this chart only: the chart library keeps coordinates in one
// table shared by every chart, so the chart gets its own copy first. Each place is read
// (and refused, naming its entry) by the settings' own rule: numbers on the globe.
py::object register_places(py::object chart, const py::list& places) {
    PyObject* own = PyDict_Copy(chart.attr("_coordinates").ptr());
    if (!own) throw py::error_already_set();
    chart.attr("_coordinates") = py::reinterpret_steal<py::object>(own);
    for (Py_ssize_t entry = 0; entry < static_cast<Py_ssize_t>(places.size()); ++entry) {
        py::object item = places[static_cast<size_t>(entry)];  // held while the entry is read
        SettingsPlace place = settings_place(item, entry);
        chart = chart.attr("add_coordinate")("name"_a = place.name, "longitude"_a = place.longitude,
                                             "latitude"_a = place.latitude);
    }
    return chart;
}

// A place the chart has no coordinates for takes those of the one place whose name
// differs from it by an administrative suffix only (新疆维吾尔自治区 and 新疆, 黔东南 and
// 黔东南苗族侗族自治州), registered on this chart under the table's name.
void borrow_coordinates(const py::object& chart, const py::list& cities) {
    std::vector<std::string> places;
    std::unordered_set<std::string> known;
    for (auto c : cities) {
        if (!is_str(c) || !chart.attr("get_coordinate")(c).is_none()) continue;
        if (places.empty()) {
            for (auto k : py::list(chart.attr("_coordinates").attr("keys")()))
                if (is_str(k)) places.push_back(utf8(k));
            known.insert(places.begin(), places.end());
        }
        std::string r = region_for(utf8(c), places, known);
        if (r.empty()) continue;
        py::object at = chart.attr("get_coordinate")(str(r));
        chart.attr("add_coordinate")("name"_a = c, "longitude"_a = at[py::int_(0)], "latitude"_a = at[py::int_(1)]);
    }
}

// A place the chart has no coordinates for ends the call with its name.
void require_coordinates(const py::object& chart, const py::list& cities) {
    for (auto c : cities)
        if (chart.attr("get_coordinate")(c).is_none())
            raise_format(PyExc_ValueError, "地图中找不到 {!r} 的坐标：请检查名称，或在{}中添加它的经纬度", c,
                         vcore::settings_where(vcore::SettingsPart::Places));
}

py::object js_code(const std::string& code) {
    return vcore::import("pyecharts.commons.utils").attr("JsCode")(str(code));
}

// The animated marker: three red rings that grow and fade a third of a cycle apart, and a
// red pin that hops.
std::string marker_script(const char* line_width, const char* start_opacity, const char* end_scale) {
    std::string rings = std::string(R"JS(
            var rings = [0, 1, 2].map(function (i) {
                return {
                    type: 'circle',
                    shape: {cx: 0, cy: 0, r: 20},
                    style: {stroke: 'red', fill: 'none', lineWidth: )JS") + line_width + R"JS(},
                    keyframeAnimation: {
                        duration: 3000, loop: true, delay: -i * 1000,
                        keyframes: [
                            {percent: 0, scaleX: 0, scaleY: 0, style: {opacity: )JS" + start_opacity + R"JS(}},
                            {percent: 1, scaleX: )JS" + end_scale + ", scaleY: " + end_scale + R"JS(, style: {opacity: 0}}
                        ]
                    }
                };
            });)JS";
    return "function (params, api) {\n            var coord = api.coord([api.value(0, params.dataIndex), api.value(1, params.dataIndex)]);" +
           rings + R"JS(
            var pin = {
                type: 'path',
                shape: {
                    d: 'M16 0c-5.523 0-10 4.477-10 10 0 10 10 22 10 22s10-12 10-22c0-5.523-4.477-10-10-10zM16 16c-3.314 0-6-2.686-6-6s2.686-6 6-6 6 2.686 6 6-2.686 6-6 6z',
                    x: -10, y: -35, width: 20, height: 40
                },
                style: {fill: 'red'},
                keyframeAnimation: {
                    duration: 1000, loop: true, delay: Math.random() * 1000,
                    keyframes: [
                        {y: -10, percent: 0.5, easing: 'cubicOut'},
                        {y: 0, percent: 1, easing: 'bounceOut'}
                    ]
                }
            };
            return {type: 'group', x: coord[0], y: coord[1], children: rings.concat([pin])};
        })JS";
}

void append_marker_series(const py::object& chart, const py::list& points, const std::string& script) {
    py::dict series;
    series["type"] = "custom";
    series["coordinateSystem"] = "geo";
    series["geoIndex"] = 0;
    series["zlevel"] = 1;
    series["data"] = points;
    series["renderItem"] = js_code(script);
    chart.attr("options").attr("get")("series").attr("append")(series);
}

py::object colour_range(py::handle color_series) {
    return G("COLOR_PALETTES").attr("get")(color_series);
}

// numpy's scalars as the runtime's own numbers, so the page's JSON can hold them
py::object plain(py::handle v) {
    if (py::hasattr(v, "item") && !is_str(v)) return v.attr("item")();
    return py::reinterpret_borrow<py::object>(v);
}

py::object visual_map(py::handle lo, py::handle hi, py::handle colours) {
    py::dict kw("min_"_a = plain(lo), "max_"_a = plain(hi));
    kw["range_color"] = colours;
    return opt("VisualMapOpts", kw);
}

py::object title_opts(py::handle title) { return opt("TitleOpts", py::dict("title"_a = title)); }

py::object geo_chart(py::handle maptype) {
    py::object chart = echarts_class("Geo")("init_opts"_a = echarts_init());
    return chart.attr("add_schema")("maptype"_a = maptype);
}

// ---- geographic heat map ----------------------------------------------------------------

py::object geo(Args& a) {
    const std::string message = map_check(a[3]);
    if (!message.empty()) return str(message);
    py::list places = configured_places();
    py::object df = a[0];
    if (row_count(df) == 0) {
        df[a[1]];
        df[a[2]];
        return str(kNoRows);
    }
    require_number_column(PyExc_TypeError, df, "weight_column", a[2], {"定点的颜色深浅"});
    py::object weights = df[a[2]];
    py::object lo = weights.attr("min")(), hi = weights.attr("max")();
    py::list cities = column_list(df, a[1]), values = column_list(df, a[2]);
    py::list pairs;
    for (size_t i = 0; i < cities.size(); ++i) pairs.append(py::make_tuple(cities[i], values[i]));

    py::object chart = register_places(geo_chart(a[3]), places);
    borrow_coordinates(chart, cities);
    require_coordinates(chart, cities);
    chart.attr("add")(str(utf8(a[4]) + "地图"), pairs, "type_"_a = "heatmap", "symbol_size"_a = 12);
    py::list points, labels;
    for (size_t i = 0; i < cities.size(); ++i) {
        py::object at = chart.attr("get_coordinate")(cities[i]);
        if (at.is_none()) continue;
        py::list p;
        p.append(at[py::int_(0)]);
        p.append(at[py::int_(1)]);
        p.append(values[i]);
        points.append(p);
        labels.append(py::make_tuple(cities[i], values[i]));
    }
    append_marker_series(chart, points, marker_script("0.5", "1", "1.5"));
    chart.attr("add")("地点标签", labels, "type_"_a = "scatter", "symbol_size"_a = 1);
    chart.attr("set_series_opts")("label_opts"_a = opt("LabelOpts", py::dict("is_show"_a = true, "formatter"_a = "{b}",
                                                                             "position"_a = "right", "font_size"_a = 16,
                                                                             "color"_a = "black")));
    chart.attr("set_global_opts")("visualmap_opts"_a = visual_map(lo, hi, colour_range(a[5])), "title_opts"_a = title_opts(a[4]));
    return echarts_deliver(chart, py::str("geo.html"), "输出坐标地图");
}

// ---- route map --------------------------------------------------------------------------

// The route labels as a script array. The chart library writes script code into the page
// through its JSON encoder, which would turn quotes and backslashes into escapes that are
// not script; so texts are written percent-encoded and decoded by the page: a quote, a
// backslash, a line break or "</script>" in a label stays data. Numbers are written as
// numbers (100.0 as 100.0), an empty cell as the empty text.
std::string label_array(const py::list& labels) {
    py::object quote = vcore::import("urllib.parse").attr("quote");
    std::string out = "[";
    for (size_t i = 0; i < labels.size(); ++i) {
        py::object v = labels[i];
        if (i) out += ", ";
        if (PyBool_Check(v.ptr())) out += v.ptr() == Py_True ? "true" : "false";
        else if (PyLong_Check(v.ptr())) out += utf8(py::str(v));
        else if (PyFloat_Check(v.ptr()) && !is_missing(v) && std::isfinite(PyFloat_AS_DOUBLE(v.ptr())))
            out += float_repr(PyFloat_AS_DOUBLE(v.ptr()));
        else if (is_missing(v) || (is_str(v) && PyUnicode_GET_LENGTH(v.ptr()) == 0)) out += "''";
        else out += "decodeURIComponent('" + utf8(quote(py::str(v), "safe"_a = "")) + "')";
    }
    return out + "]";
}

py::object geoline(Args& a) {
    const std::string message = map_check(a[4]);
    if (!message.empty()) return str(message);
    py::list places = configured_places();
    py::object chart = register_places(geo_chart(a[4]), places);
    // empty cells read as empty texts, on a copy: the caller's table stays as it is
    py::object df = a[0].attr("fillna")("");
    if (row_count(df) == 0) {
        df[a[1]];
        df[a[2]];
        df[a[3]];
        return str(kNoRows);
    }
    py::list src = column_list(df, a[1]), dst = column_list(df, a[2]), labels = column_list(df, a[3]);
    py::list all_places;
    py::dict seen;
    for (py::list col : {src, dst})
        for (auto p : col)
            if (!seen.contains(p)) {
                seen[p] = py::none();
                all_places.append(p);
            }
    borrow_coordinates(chart, all_places);
    require_coordinates(chart, all_places);
    py::list place_points;
    for (auto p : all_places) place_points.append(py::make_tuple(p, 0));
    py::object types = vcore::import("pyecharts.globals").attr("ChartType");
    chart.attr("add")("所有城市", place_points, "type_"_a = types.attr("SCATTER"), "symbol_size"_a = 1,
                      "label_opts"_a = opt("LabelOpts", py::dict("is_show"_a = true, "formatter"_a = "{b}", "position"_a = "right",
                                                                 "color"_a = "black", "font_size"_a = 14)));
    py::list markers;
    py::dict marked;
    for (auto p : src) {
        if (marked.contains(p)) continue;
        marked[p] = py::none();
        py::object at = chart.attr("get_coordinate")(p);
        if (at.is_none()) continue;
        py::list point;
        point.append(at[py::int_(0)]);
        point.append(at[py::int_(1)]);
        point.append(0);
        markers.append(point);
    }
    append_marker_series(chart, markers, marker_script("1", "0.3", "1.6"));
    py::list routes;
    for (size_t i = 0; i < src.size(); ++i) routes.append(py::make_tuple(src[i], dst[i]));
    std::string label_script = "\n    function(params) {\n        const labels = " + label_array(labels) +
                               ";\n        return labels[params.dataIndex] || '';\n    }\n    ";
    chart.attr("add")("线路", routes, "type_"_a = types.attr("LINES"),
                      "effect_opts"_a = opt("EffectOpts", py::dict("symbol"_a = vcore::import("pyecharts.globals")
                                                                                     .attr("SymbolType").attr("ARROW"),
                                                                   "symbol_size"_a = 6, "color"_a = "#ffa500")),
                      "linestyle_opts"_a = opt("LineStyleOpts", py::dict("curve"_a = 0.2, "color"_a = "#666666",
                                                                         "width"_a = 0.7, "opacity"_a = 0.3)),
                      "label_opts"_a = opt("LabelOpts", py::dict("is_show"_a = true, "formatter"_a = js_code(label_script),
                                                                 "position"_a = "middle", "color"_a = "blue", "font_size"_a = 16)));
    chart.attr("set_global_opts")("title_opts"_a = title_opts(a[5]),
                                  "tooltip_opts"_a = opt("TooltipOpts", py::dict("trigger"_a = "item")));
    return echarts_deliver(chart, py::str("geo_mapline.html"), "输出坐标地图路线");
}

// ---- choropleth and time-series map -----------------------------------------------------

py::list region_pairs(const py::list& names, const py::list& values) {
    py::list pairs;
    for (size_t i = 0; i < names.size(); ++i) pairs.append(py::make_tuple(names[i], values[i]));
    return pairs;
}

py::object region_map(py::handle maptype, const py::list& pairs, py::handle lo, py::handle hi, py::handle colours,
                      py::handle title, const char* chart_id = nullptr) {
    py::object chart = echarts_class("Map")("init_opts"_a = echarts_init(chart_id));
    chart.attr("add")(str(utf8(maptype) + "地图"), pairs, maptype);
    chart.attr("set_global_opts")("visualmap_opts"_a = visual_map(lo, hi, colours), "title_opts"_a = title_opts(title));
    return chart;
}

py::object themap(Args& a) {
    const std::string message = map_check(a[3]);
    if (!message.empty()) return str(message);
    py::object df = a[0];
    py::object weights = df[a[2]];
    if (row_count(df) == 0) {
        df[a[1]];
        return str(kNoRows);
    }
    require_number_column(PyExc_TypeError, df, "weight_column", a[2], {"定颜色深浅"});
    py::object lo = weights.attr("min")(), hi = weights.attr("max")();
    std::vector<std::string> missing;
    py::list names = to_map_names(column_list(df, a[1]), a[3], missing);
    py::object chart = region_map(a[3], region_pairs(names, column_list(df, a[2])), lo, hi, colour_range(a[5]), a[4]);
    echarts_deliver(chart, py::str("geomap.html"), "");
    return drawn_text("输出地图", missing);
}

py::object map_ts(Args& a) {
    const std::string message = map_check(a[3]);
    if (!message.empty()) return str(message);
    py::object df = a[0];
    py::list dates(vcore::import("builtins").attr("list")(a[2]));
    py::object timeline = playing_timeline();
    if (row_count(df) == 0 || dates.empty()) {
        df[a[1]];
        return str(kNoRows);
    }
    py::object block = df[dates];
    py::object lo = block.attr("min")().attr("min")(), hi = block.attr("max")().attr("max")();
    py::object colours = colour_range(a[5]);
    std::vector<std::string> missing;
    py::list names = to_map_names(column_list(df, a[1]), a[3], missing);
    for (size_t k : date_order(dates)) {
        py::object date = dates[k];
        timeline.attr("add")(region_map(a[3], region_pairs(names, column_list(df, date)), lo, hi, colours, a[4]),
                             py::str(date));
    }
    echarts_deliver(timeline, py::str("geomap.html"), "");
    return drawn_text("输出地图序列", missing);
}

// ---- map and bar page -------------------------------------------------------------------

const char* const kMapBarScript = R"JS(
var toggleBtn = document.createElement("button");
toggleBtn.id = "toggleBtn";
toggleBtn.textContent = "停止切换 / Pause";
toggleBtn.style.position = "absolute";
toggleBtn.style.top = "20px";
toggleBtn.style.left = "20px";
toggleBtn.style.zIndex = 999;
toggleBtn.style.padding = "10px 20px";
toggleBtn.style.background = "#4CAF50";
toggleBtn.style.color = "white";
toggleBtn.style.border = "none";
toggleBtn.style.borderRadius = "4px";
toggleBtn.style.cursor = "pointer";
toggleBtn.style.transition = "background 0.3s";
toggleBtn.addEventListener("mouseover", function () { toggleBtn.style.background = "#45a049"; });
toggleBtn.addEventListener("mouseout", function () { toggleBtn.style.background = "#4CAF50"; });
var chartHolder = document.getElementById("main_chart");
chartHolder.parentNode.style.position = "relative";
chartHolder.parentNode.appendChild(toggleBtn);
var mapOption = {
    title: {text: @TITLE@},
    visualMap: {left: "right", min: @MIN@, max: @MAX@, inRange: {color: @PALETTE@}, text: ["高值", "低值"], calculable: true},
    series: [{type: "map", map: @MAP@, roam: true, data: @ITEMS@, animationDurationUpdate: 1000, universalTransition: true}]
};
var barOption = {
    title: {text: @TITLE@},
    yAxis: {type: "category", axisLabel: {rotate: 30, fontSize: 12}, data: @NAMES@},
    xAxis: {type: "value", axisLabel: {fontSize: 12}},
    series: [{type: "bar", data: @VALUES@, animationDurationUpdate: 1000, universalTransition: true}]
};
var currentOption = mapOption;
var chart = echarts.init(chartHolder);
function doSwitch() {
    currentOption = currentOption === mapOption ? barOption : mapOption;
    chart.setOption(currentOption, true);
}
var timer = setInterval(doSwitch, 3000);
toggleBtn.addEventListener("click", function () {
    if (timer) {
        clearInterval(timer);
        timer = null;
        toggleBtn.textContent = "开始切换 / Resume";
    } else {
        timer = setInterval(doSwitch, 3000);
        toggleBtn.textContent = "停止切换 / Pause";
    }
});
chart.setOption(mapOption);
)JS";

py::object map_bar(Args& a) {
    py::object df = a[0];
    require_number_column(PyExc_TypeError, df, "value_column", a[2], {"定颜色深浅和柱的长短"});
    py::object sorted = df.attr("sort_values")("by"_a = a[2]);
    if (row_count(sorted) == 0) {
        sorted[a[1]];
        return str(kNoRows);
    }
    py::list names = column_list(sorted, a[1]), values = column_list(sorted, a[2]);
    // the map views name each region as the map does; the bars keep the table's names
    std::vector<std::string> missing;
    py::list regions = to_map_names(names, a[3], missing);
    py::list items, map_items;
    for (size_t i = 0; i < names.size(); ++i) {
        py::dict item("name"_a = regions[i], "value"_a = values[i]);
        items.append(item);
        if (!(is_str(names[i]) && utf8(names[i]) == "台湾省")) map_items.append(py::make_tuple(regions[i], values[i]));
    }
    py::object builtins = vcore::import("builtins");
    py::object lo = builtins.attr("min")(values), hi = builtins.attr("max")(values);
    py::object chart = echarts_class("Map")("init_opts"_a = echarts_init("main_chart"));
    // name and value pairs: the library reads a mapping as the pair of its two keys
    chart.attr("add")(str(utf8(a[3]) + "地图"), map_items, a[3]);
    chart.attr("set_global_opts")("title_opts"_a = opt("TitleOpts", py::dict("title"_a = a[4])),
                                  "visualmap_opts"_a = opt("VisualMapOpts", py::dict("min_"_a = lo, "max_"_a = hi,
                                                                                     "is_piecewise"_a = false,
                                                                                     "range_color"_a = G("DEFAULT_PALETTE"))));
    std::string script = kMapBarScript;
    // the switching script draws on the map the page loads, under the chart's title
    replace_placeholder(script, "@MAP@", script_json(a[3]));
    replace_placeholder(script, "@TITLE@", script_json(a[4]));
    replace_placeholder(script, "@MIN@", script_json(lo));
    replace_placeholder(script, "@MAX@", script_json(hi));
    replace_placeholder(script, "@PALETTE@", script_json(G("DEFAULT_PALETTE")));
    replace_placeholder(script, "@ITEMS@", script_json(items));
    replace_placeholder(script, "@NAMES@", script_json(names));
    replace_placeholder(script, "@VALUES@", script_json(values));
    echarts_deliver(switching_page(chart, names, script), py::str("mpa_bar.html"), "");
    return drawn_text("输出地图和柱状图", missing);
}

}  // namespace

void define_maps(py::module_& m) {
    auto text = [](const char* name) { return typed(name, Check::Str); };
    auto text_or = [](const char* name, const char* value) { return typed(name, Check::Str, py::str(value)); };
    def_table(m, function_spec("geo", {arg("df"), text("city_column"), text("weight_column"), text_or("maptype", "china"),
                                 text_or("title", ""), text_or("color_series", "蓝色")}),
        geo);
    def_table(m, function_spec("geoline", {arg("df"), text("src_column"), text("dest_column"), text("dest_label_column"),
                                     text("maptype"), text_or("title", "")}),
        geoline);
    def_table(m, function_spec("themap", {arg("df"), text("city_column"), text("weight_column"), text_or("maptype", "china"),
                                    text_or("title", ""), text_or("color_series", "蓝色")}),
        themap);
    def_table(m, function_spec("map_bar", {arg("df"), text("city_column"), text("value_column"), text_or("maptype", "china"),
                                     text_or("title", ""), text_or("color_series", "蓝色")}),
        map_bar);
    def_table(m, function_spec("map_ts", {arg("df"), text("city_column"), arg("date_columns"), text_or("maptype", "china"),
                                    text_or("title", ""), text_or("color_series", "蓝色")}),
        map_ts);
}

}  // namespace plotcells
