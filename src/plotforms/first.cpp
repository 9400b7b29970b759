// The first group of chart dialogs: word cloud, 3-D charts, Sankey, treemap and
// sunburst, geographic and map charts, pie-bar, time series, ranking, calendar
// heat map and waterfall.
#include <cmath>

#include "plotforms.hpp"
#include "vcore/limits.hpp"

namespace plotforms {
using namespace vcore;
using namespace pybind11::literals;

namespace {

template <class... V>
py::list cells(V&&... values) {
    py::list out;
    (out.append(std::forward<V>(values)), ...);
    return out;
}

// Calendar heat-map sample: one value from 10 to 30 per day, 2024/01/01 to 2025/06/04.
py::list heatmap_sample() {
    py::list rows;
    rows.append(cells("日期", "北京最高气温"));
    py::object dt = vcore::import("datetime");
    py::object randint = vcore::import("random").attr("randint");
    py::object day = dt.attr("datetime")(2024, 1, 1);
    py::object last = dt.attr("datetime")(2025, 6, 4);
    py::object step = dt.attr("timedelta")("days"_a = 1);
    // The comparison and the addition are Python datetime operations, run through pybind11's
    // operators.
    while (day <= last) {
        rows.append(cells(day.attr("strftime")("%Y/%m/%d"), randint(10, 30)));
        day = day + step;
    }
    return rows;
}

// 3-D bar sample: a 24 x 24 grid with heights from 0 to 12.
py::list bar3d_sample() {
    py::list rows;
    rows.append(cells("X", "Y", "Z"));
    py::object randint = vcore::import("random").attr("randint");
    for (int x = 0; x < 24; ++x)
        for (int y = 0; y < 24; ++y) rows.append(cells(x, y, randint(0, 12)));
    return rows;
}

// 3-D surface sample: z = sin(x² + y²) · x / 3.14 on a 60 x 60 grid from -3 to 2.9.
py::list surface_sample() {
    // -3 stays a whole number; every later coordinate is the running sum of 0.1
    // steps rounded to two places, as the runtime rounds.
    py::object round = vcore::import("builtins").attr("round");
    py::list coords;
    coords.append(py::int_(-3));
    double running = -3;
    // The running sum of 0.1 steps collects floating-point error, so each value is rounded to two
    // places before it is stored as a coordinate.
    for (running += 0.1; running < 3; running += 0.1) coords.append(round(running, 2));
    py::list rows;
    rows.append(cells("X", "Y", "Z"));
    for (auto y : coords) {
        // z is computed from the rounded coordinates, read back as doubles. For x = 1 and y = 0, z
        // = sin(1) · 1 / 3.14 ≈ 0.268. Rows are grouped by y, with x varying fastest.
        double yv = y.cast<double>();
        for (auto x : coords) {
            double xv = x.cast<double>();
            double z = std::sin(xv * xv + yv * yv) * xv / 3.14;
            rows.append(cells(x, y, z));
        }
    }
    return rows;
}

DialogSpec word_cloud() {
    DialogSpec s = chart("WordCloudDialog", "词云图", 0.5);
    // The range and both column rows are marked need(); the title row is not, and it carries the
    // default title "词云图".
    s.rows = {range_row("第一步：选择数据表格区域\n(提示：请选择一个包含表头的数据区域，确保数据表格中包含词语和权重两列)").need(),
              column_row("第二步：指定词语列名", "word_column").need(),
              column_row("第三步：指定权重列名", "weight_column").need(),
              title_row("第四步：图表标题（可选）", "chart_title", "词云图")};
    s.function = "vc_WordCloud";
    s.sample->rows = {{"词语", "权重"},       {"Python", 100},  {"数据分析", 85},   {"机器学习", 75},
                      {"人工智能", 70},       {"深度学习", 65}, {"数据可视化", 60}, {"大数据", 55},
                      {"神经网络", 50},       {"自然语言处理", 45}, {"计算机视觉", 40}};
    return s;
}

DialogSpec line3d() {
    DialogSpec s = chart("Line3dChartDialog", "三维折线图", 0.4);
    s.rows = {range_row("第一步：选择数据区域").need(), column_row("第二步：选择X轴字段", "x_column").need(),
              column_row("第三步：选择Y轴字段", "y_column").need(),
              column_row("第四步：选择Z轴字段", "z_column").need()};
    // Only some dialogs set their own `incomplete` text; the others keep whatever `chart` left in
    // the spec.
    s.incomplete = "请完整选择所有区域和单元格";
    s.function = "vc_Line3d";
    s.sample->rows = {{"X轴", "Y轴", "Z轴"}, {0, 0, 0},   {1, 1, 0.5},  {2, 1.5, 1.5}, {3, 2.5, 3},  {4, 4, 5},
                      {5, 6, 7},            {6, 9, 10}, {7, 13, 13}, {8, 18, 17},   {9, 24, 22}, {10, 31, 28}};
    return s;
}

DialogSpec scatter3d() {
    DialogSpec s = chart("Scatter3dChartDialog", "三维散点图", 0.5);
    s.rows = {range_row("第一步：选择数据区域").need(),
              column_row("第二步：选择X轴字段", "x_column").need(),
              column_row("第三步：选择Y轴字段", "y_column").need(),
              column_row("第四步：选择Z轴字段", "z_column").need(),
              column_row("第五步：选择悬停数据字段（可选）", "hover_data"),
              column_row("第六步：选择大小字段（可选）", "size").numbers_only(),
              column_row("第七步：选择颜色字段（可选）", "color")};
    s.incomplete = "请完整选择所有必要信息";
    s.function = "vc_Scatter3d";
    s.sample->rows = {{"X轴字段", "Y轴字段", "Z轴字段", "悬浮文字字段", "散点大小字段", "颜色字段"},
                      {12, 34, 8, "样本A1", 10, "类型A"},
                      {15, 30, 14, "样本A2", 12, "类型A"},
                      {18, 28, 20, "样本A3", 14, "类型A"},
                      {20, 35, 5, "样本B1", 11, "类型B"},
                      {25, 40, 15, "样本B2", 13, "类型B"},
                      {22, 38, 12, "样本B3", 15, "类型B"},
                      {10, 25, 10, "样本C1", 9, "类型C"},
                      {14, 20, 18, "样本C2", 11, "类型C"},
                      {19, 22, 25, "样本C3", 13, "类型C"}};
    return s;
}

DialogSpec sankey() {
    DialogSpec s = chart("SankeyChartDialog", "桑基图", 0.5);
    s.rows = {range_row("第一步：选择数据表格区域\n(提示：请选择一个包含表头的数据区域，确保包含源节点、目标节点、值字段列)").need(),
              column_row("第二步：选择源节点列名", "source_column").need(),
              column_row("第三步：选择目标节点列名", "target_column").need(),
              column_row("第四步：选择数值列名", "value_column").need(),
              column_row("第五步：选择颜色列名（可选）", "color_column"),
              title_row("第六步：图表标题（可选）", "title", "桑基图")};
    s.function = "vc_sankey";
    s.sample->rows = {{"Source", "Target", "Value", "Color"}, {"A", "X", 10, "red"},  {"A", "Y", 5, "red"},
                      {"B", "X", 8, "blue"},                  {"B", "Z", 12, "blue"}, {"X", "C", 7, "green"},
                      {"Y", "C", 3, "green"},                 {"Z", "C", 9, "green"}};
    return s;
}

// Built once on first use and shared by treemap and sunburst: three path levels, then a value for
// each leaf.
const Table& hierarchy_sample() {
    static const Table rows = {{"大类", "子类", "子子类", "数值"},       {"电子产品", "手机", "苹果", 30000},
                               {"电子产品", "手机", "华为", 25000},     {"电子产品", "电脑", "联想", 18000},
                               {"电子产品", "电脑", "戴尔", 20000},     {"家居用品", "厨房", "锅具", 8000},
                               {"家居用品", "厨房", "餐具", 6000},      {"家居用品", "客厅", "沙发", 15000},
                               {"家居用品", "客厅", "电视柜", 7000},    {"服饰", "男装", "衬衫", 12000},
                               {"服饰", "男装", "西装", 10000},         {"服饰", "女装", "裙子", 13000},
                               {"服饰", "女装", "大衣", 11000}};
    return rows;
}

DialogSpec treemap() {
    DialogSpec s = chart("TreemapChartDialog", "矩形树图", 0.5);
    s.rows = {range_row("第一步：选择数据区域（应包含列标题，路径字段可以为多列）").need(),
              input_row("第二步：选择路径字段（可多选）", "path").need(),
              column_row("第三步：选择数值字段", "value_column").need()};
    s.function = "vc_Treemap";
    s.sample->rows = hierarchy_sample();
    return s;
}

DialogSpec sunburst() {
    DialogSpec s = chart("SunburstChartDialog", "旭日图", 0.5);
    s.rows = {range_row("第一步：选择数据表格区域\n(提示：请选择一个包含表头的数据区域，确保字段列正确)").need(),
              input_row("第二步：选择路径字段（可多选，逗号分隔）", "path_column").need(),
              column_row("第三步：选择数值字段", "values_column").need()};
    s.function = "vc_Sunburst";
    s.sample->rows = hierarchy_sample();
    return s;
}

DialogSpec geo() {
    DialogSpec s = chart("GeoChartDialog", "地理图", 0.7);
    // Needed because map_row fills its list from get_all_map_names.
    s.methods = {map_names_method()};
    s.rows = {range_row("第一步：选择数据表格区域\n(提示：请选择一个包含表头的数据区域，确保数据表格中包含城市和权重两列)").need(),
              column_row("第二步：指定城市列名", "city_column").need(),
              column_row("第三步：指定权重列名", "weight_column").need(),
              map_row("第四步：选择地图类型"),
              title_row("第五步：图表标题（可选）", "chart_title", "地理图"),
              choice_row("第六步：颜色系列（可选）", "color_series", colour_series())};
    s.function = "vc_Geo";
    s.sample->rows = {{"城市", "权重"}, {"深圳", 100}, {"广州", 80}, {"东莞", 60}, {"梅州", 50}, {"揭阳", 40}};
    return s;
}

DialogSpec geo_line() {
    DialogSpec s = chart("GeoLineChartDialog", "地理线图", 0.7);
    s.methods = {map_names_method()};
    s.rows = {range_row("第一步：选择数据表格区域\n(提示：请选择一个包含表头的数据区域，字段应包含起始城市、目标城市和权重)").need(),
              column_row("第二步：指定起始城市列名", "from_city_column").need(),
              column_row("第三步：指定目标城市列名", "to_city_column").need(),
              column_row("第四步：指定目的地标签列名", "to_label_column").need(),
              map_row("第五步：地图类型"),
              title_row("第六步：图表标题（可选）", "title", "地理线图")};
    s.function = "vc_GeoLine";
    s.sample->rows = {{"起点", "终点", "终点标签"},
                      {"深圳", "深圳", "1. 2020年在华强北送快递"},
                      {"深圳", "天津", "2. 2023年在茶楼听相声"},
                      {"天津", "杭州", "3. 22024年在灵隐寺拜神"},
                      {"杭州", "深圳", "4. 2025年在福田地铁站检票"}};
    return s;
}

DialogSpec map_ts() {
    DialogSpec s = chart("MapTsChartDialog", "时间序列地图", 0.5);
    s.methods = {map_names_method()};
    s.rows = {range_row("第一步：选择数据区域\n(提示：请选择一个包含表头的数据区域，确保包含日期、省份和值三列)").need(),
              column_row("第二步：指定日期列名", "date_column").need(),
              column_row("第三步：指定省份列名", "province_column").need(),
              column_row("第四步：指定值列名", "value_column").need(),
              map_row("第五步：地图类型"),
              title_row("第六步：图表标题（可选）", "chart_title", "时间序列地图")};
    s.function = "vc_Map_ts";
    s.sample->rows = {{"Date", "Province", "Value"},    {"2023-01-01", "北京", 100}, {"2023-01-01", "上海", 80},
                      {"2023-01-02", "北京", 120},      {"2023-01-02", "上海", 90},  {"2023-01-03", "北京", 110},
                      {"2023-01-03", "上海", 85}};
    return s;
}

DialogSpec surface3d() {
    DialogSpec s = chart("Surface3dChartDialog", "3D曲面图", 0.5);
    s.rows = {range_row("第一步：选择数据区域（包含列名）").need(), column_row("第二步：指定X轴列名", "x_column").need(),
              column_row("第三步：指定Y轴列名", "y_column").need(), column_row("第四步：指定Z轴列名", "z_column").need(),
              title_row("第五步：图表标题（可选）", "title", "3D曲面图")};
    s.function = "vc_surface3d";
    // Instead of fixed rows, the sample gets a generator that builds the 3-D surface table.
    s.sample->make = surface_sample;
    return s;
}

DialogSpec pie_bar() {
    DialogSpec s = chart("PieBarChartDialog", "饼图和柱状图组合", 0.5);
    s.rows = {range_row("第一步：选择数据区域\n(提示：请选择一个包含表头的数据区域)").need(),
              column_row("第二步：指定名称列名", "name_column").need(),
              column_row("第三步：指定值列名", "value_column").need(),
              title_row("第四步：图表标题（可选）", "title", "饼图和柱状图组合")};
    s.function = "vc_pie_bar";
    s.sample->rows = {{"产品", "销售额"}, {"电视", 100}, {"手机", 200}, {"电脑", 300},
                      {"平板", 400},      {"冰箱", 500}, {"洗衣机", 600}};
    return s;
}

DialogSpec pie_ts() {
    DialogSpec s = chart("PieTsChartDialog", "时间序列饼图", 0.5);
    s.rows = {range_row("第一步：选择数据区域\n(提示：请选择一个包含表头的数据区域，确保数据表格中包含日期、名称和值三列)").need(),
              column_row("第二步：指定日期列名", "date_column").need(),
              column_row("第三步：指定名称列名", "name_column").need(),
              column_row("第四步：指定值列名", "value_column").need(),
              title_row("第五步：图表标题（可选）", "chart_title", "时间序列饼图")};
    s.incomplete = "请完整选择所有区域和列名";
    s.function = "vc_pie_ts";
    s.sample->rows = {{"Date", "Name", "Value"},   {"2023-01-01", "A", 100}, {"2023-01-01", "B", 80},
                      {"2023-01-02", "A", 120},    {"2023-01-02", "B", 90},  {"2023-01-03", "A", 110},
                      {"2023-01-03", "B", 85}};
    return s;
}

DialogSpec map_bar() {
    DialogSpec s = chart("MapBarChartDialog", "地图柱状图", 0.5);
    s.methods = {map_names_method()};
    s.rows = {range_row("第一步：选择数据区域").need(), column_row("第二步：指定省份列名", "province_column").need(),
              column_row("第三步：指定值列名", "value_column").need(), map_row("第四步：选择地图类型"),
              title_row("第五步：图表标题（可选）", "title", "地图柱状图")};
    s.function = "vc_map_bar";
    s.sample->rows = {{"Province", "Value"}, {"北京", 100}, {"上海", 80}, {"广东", 60}, {"四川", 50}, {"湖北", 40}};
    return s;
}

DialogSpec bar3d() {
    DialogSpec s = chart("Bar3dChartDialog", "3D柱状图", 0.5);
    // Overrides the sheet name that `chart` derived from the chart name.
    s.sample->sheet = "三维柱状图示例数据";
    s.rows = {range_row("第一步：选择数据区域").need(), column_row("第二步：选择X轴字段列名", "x_column").need(),
              column_row("第三步：选择Y轴字段列名", "y_column").need(),
              column_row("第四步：选择Z轴字段列名", "z_column").need(),
              title_row("第五步：图表标题（可选）", "title", "3D柱状图")};
    s.function = "vc_bar_3d";
    s.sample->make = bar3d_sample;
    return s;
}

// The ranking dialogs' limit: the greatest number of ranks shown, a whole number from 1
// to kMostRanks (what the chart functions take) or one cell picked with the row's button,
// written as its reference; an emptied row means the function's own default, 10.
Arg rank_limit() { return custom("limit", whole_number_or_cell("显示的最大排名数量", 1, kMostRanks, 10)); }

// Rank builds `formulas` instead of setting `function`. The range is added with bare() and the
// columns with quoted(), while the limit comes from rank_limit rather than from the plain input
// row's text.
DialogSpec rank() {
    DialogSpec s = chart("RankChartDialog", "排名图", 0.5);
    s.rows = {range_row("第一步：选择数据区域").need(),
              column_row("第二步：指定分组列名", "group_by_column").need(),
              column_row("第三步：指定名称列名", "name_column").need(),
              column_row("第四步：指定值列名", "value_column").need(),
              input_row("第五步：图表标题（可选）", "title", "排名图"),
              input_row("第六步：指定显示的最大排名数量（可选）", "limit", "10")};
    // the limit is checked (a whole number from 1 to kMostRanks or one cell, 10 when emptied) before anything is tested
    s.formulas = {formula("vc_rank", {bare("range"), quoted("group_by_column"), quoted("name_column"),
                                      quoted("value_column"), rank_limit(), rule("title")})};
    s.sample->rows = {{"分组字段", "名称", "规模"},
                      {"2020/01/01", "易方达", 100}, {"2020/01/01", "华夏", 98},   {"2020/01/01", "南方", 95},
                      {"2020/01/01", "汇添富", 93},  {"2020/01/01", "广发", 87},   {"2021/01/01", "易方达", 104},
                      {"2021/01/01", "华夏", 100},   {"2021/01/01", "南方", 98},   {"2021/01/01", "汇添富", 95},
                      {"2021/01/01", "广发", 93},    {"2022/01/01", "易方达", 102}, {"2022/01/01", "华夏", 104},
                      {"2022/01/01", "南方", 96},    {"2022/01/01", "汇添富", 98}, {"2022/01/01", "广发", 94},
                      {"2023/01/01", "易方达", 108}, {"2023/01/01", "华夏", 106},  {"2023/01/01", "南方", 104},
                      {"2023/01/01", "汇添富", 102}, {"2023/01/01", "广发", 100}};
    return s;
}

DialogSpec rank_wind() {
    // Shares the chart name "排名图" with rank, so the doc is overwritten to tell the two dialogs
    // apart. Grouping here is a second range, not a column.
    DialogSpec s = chart("RankWindChartDialog", "排名图", 0.5);
    s.doc = doc_line("排名图配置对话框 Wind指标风格");
    s.rows = {range_row("第一步：选择数据区域").need(), range_row("第二步：选择分组区域", "group_by_range").need(),
              column_row("第三步：指定名称列名", "name_column").need(),
              input_row("第四步：指定显示的最大排名数量（可选）", "limit", "10"),
              title_row("第五步：图表标题（可选）", "title", "排名图")};
    // the limit is written as a number or a cell reference, never as typed text
    s.formulas = {formula("vc_rank_wind", {bare("range"), bare("group_by_range"), quoted("name_column"),
                                           rank_limit(), rule("title")})};
    // Wide-format sample: the first column names each indicator, and each later column is one
    // date, newest first.
    s.sample->rows = {
        {"指标名称", "2024/12/31", "2023/12/31", "2022/12/31", "2021/12/31", "2020/12/31", "2019/12/31", "2018/12/31"},
        {"北京:GDP", 49843.1, 43760.7, 41540.9, 41045.63, 35943.25, 35445.13, 33106},
        {"上海:GDP", 53926.7, 47218.7, 44809.1, 43653.17, 38963.3, 37987.55, 36011.8},
        {"天津:GDP", 18024.3, 16737.3, 16132.2, 15685.05, 14007.99, 14055.46, 13362.9},
        {"浙江:GDP", 90130.6, 82553.2, 78060.6, 74040.78, 64689.06, 62461.99, 58002.8},
        {"江苏:GDP", 137008, 128222.2, 122089.3, 117392.36, 102807.68, 98656.82, 93207.6},
        {"广东:GDP", 141633.8, 135673.2, 129513.6, 124719.53, 111151.63, 107986.92, 99945.2},
        {"重庆:GDP", 32193.2, 30145.8, 28576.1, 28077.28, 25041.43, 23605.77, 21588.8},
        {"山东:GDP", 98565.8, 92068.7, 87576.9, 82875.17, 72798.17, 70540.48, 66648.9},
        {"河北:GDP", 47526.9, 43944.1, 41988, 40397.14, 36013.84, 34978.55, 32494.6},
        {"安徽:GDP", 50625.2, 47050.6, 44607.7, 42565.17, 38061.51, 36845.49, 34010.9},
        {"湖南:GDP", 53231, 50012.9, 47558.6, 45713.45, 41542.57, 39894.14, 36329.7},
        {"云南:GDP", 31534.1, 30021.1, 28556.1, 27161.62, 24555.72, 23223.75, 20880.6},
        {"河南:GDP", 63590, 59132.4, 58220.1, 58071.43, 54259.43, 53717.75, 49935.9},
        {"山西:GDP", 25494.7, 25698.2, 25583.9, 22870.43, 17835.58, 16961.61, 15958.1},
        {"四川:GDP", 64697, 60132.9, 56610.2, 54087.98, 48501.64, 46363.75, 42902.1},
        {"福建:GDP", 57761, 54355.1, 51765.1, 49566.05, 43608.55, 42326.58, 38687.8},
        {"吉林:GDP", 14361.2, 13531.2, 12818.1, 13163.84, 12255.98, 11726.82, 11253.8},
        {"陕西:GDP", 35538.8, 33786.1, 32838.2, 30121.74, 26014.14, 25793.17, 23941.9},
        {"海南:GDP", 7935.7, 7551.2, 6889.6, 6504.05, 5566.24, 5330.84, 4910.7},
        {"湖北:GDP", 60013, 55803.6, 52741.7, 50091.23, 43004.49, 45428.96, 42022},
        {"广西:GDP", 28649.4, 27202.4, 26186.1, 25209.09, 22120.87, 21237.14, 19627.8},
        {"辽宁:GDP", 32612.7, 30209.4, 28826.1, 27569.49, 25011.38, 24855.26, 23510.5},
        {"甘肃:GDP", 13002.9, 11863.8, 11121.4, 10225.49, 8979.67, 8718.3, 8104.1},
        {"江西:GDP", 34202.5, 32200.1, 31213.8, 29827.83, 25781.95, 24667.29, 22716.5},
        {"青海:GDP", 3950.8, 3799.1, 3623.3, 3385.07, 3009.81, 2941.07, 2748},
        {"贵州:GDP", 22667.1, 20913.3, 20010.4, 19458.6, 17860.41, 16769.34, 15353.2},
        {"宁夏:GDP", 5502.8, 5315, 5104.6, 4588.24, 3956.34, 3748.48, 3510.2},
        {"内蒙古:GDP", 26314.6, 24627, 23388.9, 21166, 17258.04, 17212.53, 16140.8},
        {"新疆:GDP", 20534.1, 19125.9, 18042.7, 16311.57, 13800.74, 13597.11, 12809.4},
        {"西藏:GDP", 2764.9, 2392.7, 2150.2, 2080.17, 1902.74, 1697.82, 1548.4},
        {"黑龙江:GDP", 16476.9, 15883.9, 15831.5, 14858.16, 13633.43, 13544.43, 12846.5}};
    return s;
}

DialogSpec heatmap() {
    DialogSpec s = chart("HeatmapChartDialog", "热力图", 0.6);
    s.rows = {range_row("第一步：选择数据区域").need(), column_row("第二步：指定日期列名", "date_column").need(),
              column_row("第三步：指定值列名", "value_column").need(),
              choice_row("第四步：选择周/月", "orient", {"周", "月"}).keep("orient_frame"),
              title_row("第五步：图表标题（可选）", "chart_title", "热力图")};
    s.function = "vc_calendar_heatmap";
    s.sample->make = heatmap_sample;
    return s;
}

DialogSpec waterfall() {
    DialogSpec s = chart("WaterfallChartDialog", "瀑布图", 0.5);
    s.rows = {range_row("第一步：选择数据区域").need(), column_row("第二步：指定类别列名", "category_column").need(),
              column_row("第三步：指定值列名", "value_column").need(),
              title_row("第四步：图表标题（可选）", "chart_title", "瀑布图")};
    s.function = "vc_waterfall";
    // The sample values add up to zero: 100 + 20 − 10 + 30 − 140 = 0.
    s.sample->rows = {{"类别", "值"}, {"初始", 100}, {"增加1", 20}, {"减少1", -10}, {"增加2", 30}, {"最终", -140}};
    return s;
}

}  // namespace

// Builds the 18 specs fresh on each call, in the order listed. Only the treemap and sunburst
// sample rows come from one shared static table.
std::vector<DialogSpec> first_group() {
    return {word_cloud(), line3d(),   scatter3d(), sankey(), treemap(), sunburst(), geo(),   geo_line(),  map_ts(),
            surface3d(),  pie_bar(),  pie_ts(),    map_bar(), bar3d(),  rank(),     rank_wind(), heatmap(), waterfall()};
}

}  // namespace plotforms
