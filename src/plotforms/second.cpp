// The second group of chart dialogs: funnel, scatter, graph and tree, pyramid
// funnel, candlesticks, area, line, pie, bar, maps, network and the
// income-statement Sankey.
#include "plotforms.hpp"

namespace plotforms {
using namespace vcore;

namespace {

// Funnels, graph and tree: two required columns and a title.
DialogSpec two_columns(const char* cls, const std::string& chart_name, Row first, Row second, const char* title_key,
                       const char* function) {
    // chart fixes the height at 0.5 for every dialog built here; by its declaration it also
    // derives the window title, tutorial link, sample sheet name and class docstring from
    // chart_name.
    DialogSpec s = chart(cls, chart_name, 0.5);
    // The range and both column rows are marked required with need(). The title row is not
    // required; it is stored under title_key and takes chart_name as its third argument.
    s.rows = {range_row("第一步：选择数据区域").need(), first.need(), second.need(),
              title_row("第四步：图表标题（可选）", title_key, chart_name)};
    s.function = function;
    return s;
}

// Plain funnel: a name column and a value column, stored as name_column and value_column, with the
// title under chart_title.
DialogSpec funnel_plain() {
    DialogSpec s = two_columns("FunnelChartDialog", "漏斗图", column_row("第二步：指定名称列名", "name_column"),
                               column_row("第三步：指定值列名", "value_column"), "chart_title", "vc_funnel");
    // The sample is reached through a pointer, so chart must leave it set. The header cells come
    // first, then four stages whose counts fall 100, 80, 60, 40; the header texts need not match
    // the keys.
    s.sample->rows = {{"行为字段", "数量字段"}, {"访问", 100}, {"注册", 80}, {"购买", 60}, {"支付", 40}};
    return s;
}

// Same layout as the plain funnel, differing only in captions, class, function and sample.
DialogSpec funnel_pyramid() {
    DialogSpec s = two_columns("FunnelPyramidChartDialog", "金字塔漏斗图", column_row("第二步：选择名称字段列名", "name_column"),
                               column_row("第三步：选择值字段列名", "value_column"), "chart_title", "vc_funnel_pyramid");
    // Five stages falling from 1000 to 200 in steps of 200, one more stage than the plain funnel's
    // sample.
    s.sample->rows = {{"阶段", "值"}, {"访问", 1000}, {"注册", 800}, {"购买", 600}, {"支付", 400}, {"完成", 200}};
    return s;
}

// Only the range, X and Y are required. Hover, size and colour are optional, and the size column
// is limited to numbers by numbers_only.
DialogSpec scatter() {
    DialogSpec s = chart("ScatterChartDialog", "散点图", 0.5);
    s.rows = {range_row("第一步：选择数据区域").need(),
              column_row("第二步：指定X轴字段列名", "x_column").need(),
              column_row("第三步：指定Y轴字段列名", "y_column").need(),
              column_row("第四步：指定悬停数据字段列名（可选）", "hover_data_column"),
              column_row("第五步：指定大小字段列名（可选）", "size_column").numbers_only(),
              column_row("第六步：指定颜色字段列名（可选）", "color_column")};
    s.function = "vc_Scatter";
    // Nine points, three per colour category (类别A, B, C), so the colour column splits them into
    // three series of three. The five header cells follow the dialog's column order.
    s.sample->rows = {{"X轴字段", "Y轴字段", "悬浮文字字段", "散点大小字段", "颜色字段"},
                      {10, 20, "样本A1", 15, "类别A"}, {15, 25, "样本A2", 20, "类别A"}, {20, 30, "样本A3", 25, "类别A"},
                      {12, 18, "样本B1", 10, "类别B"}, {17, 28, "样本B2", 18, "类别B"}, {22, 35, "样本B3", 22, "类别B"},
                      {14, 22, "样本C1", 12, "类别C"}, {19, 27, "样本C2", 19, "类别C"}, {25, 32, "样本C3", 24, "类别C"}};
    return s;
}

// Source and target columns name the two ends of each edge.
DialogSpec graph() {
    DialogSpec s = two_columns("GraphChartDialog", "关系图", column_row("第二步：指定来源字段列名", "source_column"),
                               column_row("第三步：指定目标字段列名", "target_column"), "chart_title", "vc_graph");
    // Five edges over five nodes: the cycle A→B→C→A plus the branch A→D→E.
    s.sample->rows = {{"来源", "目标"},     {"节点A", "节点B"}, {"节点B", "节点C"},
                      {"节点C", "节点A"},   {"节点A", "节点D"}, {"节点D", "节点E"}};
    return s;
}

// Unlike the other two_columns dialogs, the tree stores its title under "title", not
// "chart_title".
DialogSpec tree() {
    DialogSpec s = two_columns("TreeChartDialog", "树图", column_row("第二步：选择父节点列名", "parent_column"),
                               column_row("第三步：选择子节点列名", "child_column"), "title", "vc_tree");
    // A is the root with children B and C; D and E hang under B, and F under C.
    s.sample->rows = {{"父节点", "子节点"}, {"A", "B"}, {"A", "C"}, {"B", "D"}, {"B", "E"}, {"C", "F"}};
    return s;
}

// All five data columns are required, in the order date, open, close, low, high. The sample header
// follows that same order from left to right.
DialogSpec candlestick() {
    DialogSpec s = chart("CandlestickChartDialog", "K线图", 0.5);
    // The text after "\n" shows as a second line of the range caption.
    s.rows = {range_row("第一步：选择数据区域\n(提示：请选择一个包含表头的数据区域)").need(),
              column_row("第二步：指定日期列名", "date_column").need(),
              column_row("第三步：指定开盘价列名", "open_column").need(),
              column_row("第四步：指定收盘价列名", "close_column").need(),
              column_row("第五步：指定最低价列名", "low_column").need(),
              column_row("第六步：指定最高价列名", "high_column").need(),
              title_row("第七步：图表标题（可选）", "chart_title", "K线图")};
    s.function = "vc_candlestick";
    // Every row keeps low ≤ open, close ≤ high; for example, the fourth row opens at 13, closes at
    // 10, and has a low of 9 and a high of 13.
    s.sample->rows = {{"日期", "开盘", "收盘", "最低", "最高"}, {"2023-01-01", 10, 12, 9, 13},
                      {"2023-01-02", 12, 11, 10, 12},            {"2023-01-03", 11, 13, 11, 14},
                      {"2023-01-04", 13, 10, 9, 13},             {"2023-01-05", 10, 12, 10, 13}};
    return s;
}

// X and Y are required; colour and line group are optional. The line-group row also gets a frame
// name through keep, as the network rows do.
DialogSpec area() {
    DialogSpec s = chart("AreaChartDialog", "面积图", 0.5);
    s.rows = {range_row("第一步：选择数据区域\n(提示：请选择一个包含表头的数据区域，确保数据表格中包含X轴和Y轴字段两列)").need(),
              column_row("第二步：指定X轴列名", "x_column").need(),
              column_row("第三步：指定Y轴列名", "y_column").need(),
              column_row("第四步：指定颜色列名（可选）", "color_column"),
              column_row("第五步：指定线条分组列名（可选）", "line_group_column").keep("line_group_frame")};
    s.function = "vc_Area";
    s.sample->rows = {{"X轴字段", "Y轴字段", "颜色字段", "线条分组字段"}, {"A", 10, "Red", "Group 1"},
                      {"B", 15, "Blue", "Group 1"},   {"C", 8, "Green", "Group 2"},
                      {"D", 12, "Yellow", "Group 2"}, {"E", 18, "Purple", "Group 3"}};
    return s;
}

// Height 0.4, narrower than most dialogs here. All four rows are required, the category column
// included, and the dialog carries its own incomplete text.
DialogSpec line() {
    DialogSpec s = chart("LineChartDialog", "折线图", 0.4);
    s.rows = {range_row("第一步：选择数据区域").need(), column_row("第二步：选择X轴字段列名", "x_axis_column").need(),
              column_row("第三步：选择Y轴字段列名", "y_axis_column").need(),
              column_row("第四步：选择分类字段列名", "category_column").need()};
    s.incomplete = "请完整选择所有区域和列名";
    s.function = "vc_Line";
    // The category values sit in the column headed 颜色字段: two series, 北美 and 东亚, three months each.
    s.sample->rows = {{"X轴字段", "Y轴字段", "颜色字段"}, {"2024-01", 100, "北美"}, {"2024-02", 120, "北美"},
                      {"2024-03", 140, "北美"},            {"2024-01", 80, "东亚"},  {"2024-02", 90, "东亚"},
                      {"2024-03", 95, "东亚"}};
    return s;
}

// Three required rows and no title row.
DialogSpec pie() {
    DialogSpec s = chart("PieChartDialog", "饼图", 0.5);
    s.rows = {range_row("第一步：选择数据区域\n(提示：请选择包含表头的数据区域，确保数据中包含名称列和数值列)").need(),
              column_row("第二步：指定名称列名", "name_column").need(),
              column_row("第三步：指定值列名", "value_column").need()};
    s.function = "vc_Pie";
    // Values 30, 20 and 50 add to 100, so each slice's value is also its percentage.
    s.sample->rows = {{"类别", "值"}, {"A", 30}, {"B", 20}, {"C", 50}};
    return s;
}

// X and Y are required, colour is optional.
DialogSpec bar() {
    DialogSpec s = chart("BarChartDialog", "柱状图", 0.5);
    s.rows = {range_row("第一步：选择数据表格区域\n(提示：请选择一个包含表头的数据区域)").need(),
              column_row("第二步：指定X轴列名", "x_column").need(), column_row("第三步：指定Y轴列名", "y_column").need(),
              column_row("第四步：指定颜色列名（可选）", "color_column")};
    s.function = "vc_Bar";
    // Twelve rows: four quarters times three products, one series per product in the colour
    // column.
    s.sample->rows = {{"X轴字段", "y轴字段", "颜色字段"}, {"Q1", 120, "产品A"}, {"Q2", 150, "产品A"},
                      {"Q3", 170, "产品A"},             {"Q4", 200, "产品A"}, {"Q1", 100, "产品B"},
                      {"Q2", 130, "产品B"},             {"Q3", 160, "产品B"}, {"Q4", 190, "产品B"},
                      {"Q1", 90, "产品C"},              {"Q2", 110, "产品C"}, {"Q3", 140, "产品C"},
                      {"Q4", 180, "产品C"}};
    return s;
}

// map_row is the searchable row over the map-name list, so the dialog needs map_names_method among
// its methods. The map dialog below does the same.
DialogSpec geo_line_route() {
    DialogSpec s = chart("GeoLineDialog", "地理线图", 0.5);
    s.methods = {map_names_method()};
    // Three required columns, then the map type, an optional title, and a choice among
    // colour_series' ten series.
    s.rows = {range_row("第一步：选择数据区域\n(提示：请选择一个包含表头的数据区域，确保数据表格中包含起点城市、终点城市和权重三列)").need(),
              column_row("第二步：指定起点城市列名", "from_city_column").need(),
              column_row("第三步：指定终点城市列名", "to_city_column").need(),
              column_row("第四步：指定权重列名", "weight_column").need(),
              map_row("第五步：选择地图类型"),
              title_row("第六步：图表标题（可选）", "title", "地理线图"),
              choice_row("第七步：颜色系列", "color_series", colour_series())};
    s.function = "vc_GeoLine";
    s.sample->rows = {{"起点城市", "终点城市", "值"}, {"北京", "上海", 100}, {"上海", "广州", 150}, {"广州", "深圳", 200}};
    return s;
}

// Height 0.7. The title is a plain entry_row marked written(Write::Rule) rather than a title_row,
// unlike the geo line dialog.
DialogSpec map() {
    DialogSpec s = chart("MapDialog", "地图", 0.7);
    s.methods = {map_names_method()};
    s.rows = {range_row("第一步：选择数据区域").need(), column_row("第二步：选择地区字段", "region_column").need(),
              column_row("第三步：选择数值字段", "value_column").need(), map_row("第四步：选择地图类型"),
              entry_row("第五步：图表标题（可选）", "title", "地图").written(Write::Rule),
              choice_row("第六步：颜色系列", "color_series", colour_series())};
    s.incomplete = "请完整选择所有必要区域和单元格";
    s.function = "vc_Map";
    // Fifteen regions follow the header, with values from 70 to 200.
    s.sample->rows = {{"地区", "值"},  {"北京", 100}, {"上海", 150}, {"广东", 200}, {"江苏", 180}, {"浙江", 170},
                      {"山东", 160},   {"四川", 140}, {"湖北", 130}, {"湖南", 120}, {"河南", 110}, {"河北", 90},
                      {"福建", 85},    {"陕西", 80},  {"重庆", 75},  {"天津", 70}};
    return s;
}

// Source, target and weight are required; category and the two size columns are optional. Both
// size columns accept only numbers, and each column row is given a frame name through keep.
DialogSpec network() {
    DialogSpec s = chart("NetworkChartDialog", "网络图", 0.5);
    s.rows = {range_row("第一步：选择数据区域").need(),
              column_row("第二步：选择源节点字段", "src_column").need().keep("src_frame"),
              column_row("第三步：选择目标节点字段", "dest_column").need().keep("dest_frame"),
              column_row("第四步：选择权重字段", "weight_column").need().keep("weight_frame"),
              column_row("第五步：选择分类字段（可选）", "category_column").keep("category_frame"),
              column_row("第六步：选择源节点大小字段（可选）", "src_size_column").keep("src_size_frame").numbers_only(),
              column_row("第七步：选择目标节点大小字段（可选）", "dest_size_column").keep("dest_size_frame").numbers_only()};
    s.incomplete = "请完整选择所有必要区域和单元格";
    s.function = "vc_Network";
    // Nine edges. A links to each of B–F with weight 10, followed by the chain B→C→D→E→F with
    // weights rising from 15 to 30.
    s.sample->rows = {{"源节点", "目标节点", "权重", "源节点分类", "源节点大小", "目标节点大小"},
                      {"A", "B", 10, "分类1", 10, 20}, {"A", "C", 10, "分类1", 10, 20}, {"A", "D", 10, "分类1", 10, 20},
                      {"A", "E", 10, "分类1", 10, 20}, {"A", "F", 10, "分类1", 10, 20}, {"B", "C", 15, "分类1", 15, 25},
                      {"C", "D", 20, "分类2", 20, 30}, {"D", "E", 25, "分类2", 25, 35}, {"E", "F", 30, "分类1", 30, 40}};
    return s;
}

// This dialog shares the chart name "K线图" with CandlestickChartDialog, so chart gives both the
// same window title, tutorial link and sample sheet name.
DialogSpec kchart() {
    DialogSpec s = chart("KChartDialog", "K线图", 0.7);
    // Six required columns, ordered open, high, low, close, volume. This differs from the
    // candlestick dialog's open, close, low, high.
    s.rows = {range_row("第一步：选择数据区域").need(), column_row("第二步：选择日期字段", "date_column").need(),
              column_row("第三步：选择开盘价字段", "open_column").need(),
              column_row("第四步：选择最高价字段", "high_column").need(),
              column_row("第五步：选择最低价字段", "low_column").need(),
              column_row("第六步：选择收盘价字段", "close_column").need(),
              column_row("第七步：选择成交量字段", "volume_column").need()};
    s.incomplete = "请完整选择所有必要区域和单元格";
    s.function = "vc_Kchart";
    // Thirty rows, each with low ≤ open, close ≤ high, and volume rising by 10 to 40 per row from
    // 100 to 460.
    s.sample->rows = {{"日期", "开盘价", "最高价", "最低价", "收盘价", "成交量"},
                      {"2023-01-01", 10, 15, 9, 13, 100},  {"2023-01-02", 13, 17, 12, 15, 130},
                      {"2023-01-03", 15, 19, 14, 17, 160}, {"2023-01-04", 17, 21, 16, 19, 180},
                      {"2023-01-05", 19, 22, 17, 20, 190}, {"2023-01-06", 20, 23, 18, 21, 200},
                      {"2023-01-07", 21, 25, 20, 23, 210}, {"2023-01-08", 23, 26, 22, 24, 220},
                      {"2023-01-09", 24, 28, 23, 26, 240}, {"2023-01-10", 26, 30, 25, 28, 260},
                      {"2023-01-11", 28, 32, 27, 30, 270}, {"2023-01-12", 30, 34, 29, 32, 280},
                      {"2023-01-13", 32, 35, 30, 33, 290}, {"2023-01-14", 33, 36, 31, 34, 300},
                      {"2023-01-15", 34, 38, 33, 36, 310}, {"2023-01-16", 36, 40, 35, 38, 320},
                      {"2023-01-17", 38, 42, 37, 40, 330}, {"2023-01-18", 40, 43, 38, 41, 340},
                      {"2023-01-19", 41, 44, 39, 42, 350}, {"2023-01-20", 42, 45, 40, 43, 360},
                      {"2023-01-21", 43, 47, 42, 45, 370}, {"2023-01-22", 45, 49, 43, 47, 380},
                      {"2023-01-23", 47, 50, 45, 48, 390}, {"2023-01-24", 48, 51, 46, 49, 400},
                      {"2023-01-25", 49, 52, 47, 50, 410}, {"2023-01-26", 50, 54, 48, 52, 420},
                      {"2023-01-27", 52, 55, 50, 53, 430}, {"2023-01-28", 53, 57, 51, 55, 440},
                      {"2023-01-29", 55, 58, 52, 56, 450}, {"2023-01-30", 56, 60, 54, 58, 460}};
    return s;
}

DialogSpec sankey_financial() {
    // Both the title and the sample sheet replace what chart derived from the chart name, which
    // would be "生成收入表桑基图" and "收入表桑基图示例数据".
    DialogSpec s = chart("SankeyFinancialChartDialog", "收入表桑基图", 0.4);
    s.title = "生成财报桑基图";
    s.sample->sheet = "收入桑基图示例数据";
    // Two ranges with their own keys, range1 and range2, one for each table of the sample below.
    s.rows = {range_row("第一步：选择区域1", "range1").need(), range_row("第二步：选择区域2", "range2").need(),
              entry_row("第三步：图表标题（可选）", "title", "收入表桑基图")};
    s.incomplete = "请完整选择所有必要区域和单元格";
    // the title is always a text, whatever it looks like
    s.function = "vc_Sankey_income";
    // the node table (A:B) and the link table (D:G), a blank column between them
    s.sample->rows = {
        {"节点名", "节点类型", "", "源节点", "目标节点", "值", "同比"},
        {"营业总收入", "收入", "", "营业收入", "营业总收入", 4205.06, "0.94%"},
        {"营业收入", "收入", "", "利息及其他收入", "营业总收入", 0, "0%"},
        {"利息及其他收入", "收入", "", "营业总收入", "毛利", 2255.13, "8.52%"},
        {"投资收益", "收入", "", "其他收益", "营业利润", 80.6, "32.46%"},
        {"毛利", "利润", "", "毛利", "营业利润", 1899.64, "9.88%"},
        {"其他收益", "利润", "", "毛利", "费用", 355.64, "-4.64%"},
        {"营业利润", "利润", "", "营业外收入", "净利润", 0.12, "-85.54%"},
        {"营业外收入", "利润", "", "营业利润", "净利润", 1379.82, "11.20%"},
        {"净利润", "利润", "", "营业利润", "所得税费用", 519.94, "6.36%"},
        {"所得税费用", "成本", "", "费用", "税金及附加", 202.76, "-16.67%"},
        {"费用", "成本", "", "费用", "销售费用", 35.32, "0.89%"},
        {"税金及附加", "成本", "", "费用", "管理费用", 72.13, "2.87%"},
        {"销售费用", "成本", "", "费用", "研发费用", 17.11, "6.60%"},
        {"管理费用", "成本", "", "费用", "财务费用", 28.32, "234.75%"},
        {"研发费用", "成本", "", "营业总收入", "营业总收入", 4205.06, "0.94%"},
        {"财务费用", "成本", "", "毛利", "毛利", 2255.13, "8.52%"},
        {"营业成本", "成本", "", "营业利润", "营业利润", 1899.64, "9.88%"},
        {"油气销售", "收入", "", "费用", "费用", 355.64, "-4.64%"},
        {"贸易", "收入", "", "营业总收入", "营业成本", 1949.93, "-6.61%"},
        {"其他业务收入", "收入", "", "油气销售", "营业收入", 3556.15, "8.46%"},
        {"", "", "", "贸易", "营业收入", 551.42, "-30.47%"},
        {"", "", "", "其他业务收入", "营业收入", 97.49, "3.34%"},
        {"", "", "", "营业收入", "营业收入", 4205.06, "0.94%"}};
    return s;
}

}  // namespace

// This order is the order in which the module binds the classes, after those of first_group.
std::vector<DialogSpec> second_group() {
    return {funnel_plain(), scatter(), graph(), tree(), funnel_pyramid(), candlestick(), area(), line(), pie(),
            bar(),          geo_line_route(), map(), network(), kchart(), sankey_financial()};
}

}  // namespace plotforms
