// Chart commands: the grid layout of a sheet's shapes, the red annotation marks and
// the standard chart format.
#include <algorithm>
#include <string>
#include <vector>

#include "workbook.hpp"

namespace py = pybind11;

namespace wb {

namespace {

// The active chart, or an empty handle after telling the user to select one.
py::object active_chart_or_tell() {
    // A None chart, or one whose truth test is false, is treated as no selection; a truth test
    // that fails raises.
    py::object chart = app().attr("ActiveChart");
    int t = chart.is_none() ? 0 : PyObject_IsTrue(chart.ptr());
    if (t < 0) throw py::error_already_set();
    if (!t) {
        print_status("请先选中需要的图表");
        msgbox_content("请先选中需要的图表");
        // An empty handle is falsy, which callers test with !chart before using it.
        return py::object();
    }
    return chart;
}

// Caches each shape's position so the sorts compare plain numbers instead of querying the shape on
// every comparison.
struct Placed {
    py::object shape;
    double top = 0, left = 0;
};

}  // namespace

// Lays every shape of the active sheet out in a grid: the size of the first row sets the column
// count, and the first shape's size and its gap to the next shape set every cell.
py::object reorganize_charts() {
    py::object shapes = g("xlo").attr("active_worksheet")().attr("Shapes");
    long long count = whole(shapes.attr("Count"));
    // At least two shapes are also needed because the gap below reads list[1].
    if (count < 2) {
        msgbox("本工作表中，多于1个以上的图表才会看到重排效果");
        return py::none();
    }
    std::vector<Placed> list;
    for (long long i = 1; i <= count; ++i) list.push_back({shapes(i)});
    for (auto& p : list) p.top = number(p.shape.attr("Top"));
    std::stable_sort(list.begin(), list.end(), [](const Placed& a, const Placed& b) { return a.top < b.top; });

    // Shapes whose top is within 50 of the highest one form the first row: tops 10, 30, 55 and 200
    // give col_num 3, stopping at 200.
    size_t col_num = 1;
    for (size_t i = 1; i < list.size(); ++i) {
        if (list[i].top - list[0].top < 50) ++col_num;
        else break;
    }
    py::object first_top = list[0].shape.attr("Top");
    // Giving the first row a single Top makes the second sort order it purely by Left.
    for (size_t i = 0; i < col_num; ++i) list[i].shape.attr("Top") = first_top;

    for (auto& p : list) {
        // Positions are read again because the tops just changed.
        p.top = number(p.shape.attr("Top"));
        p.left = number(p.shape.attr("Left"));
    }
    std::stable_sort(list.begin(), list.end(), [](const Placed& a, const Placed& b) {
        // Orders by top, then by left among equal tops; the stable sort keeps the original shape
        // order for full ties.
        return a.top < b.top || (!(b.top < a.top) && a.left < b.left);
    });

    const py::object& s0 = list[0].shape;
    double height = number(s0.attr("Height"));
    double width = number(s0.attr("Width"));
    double top = number(s0.attr("Top"));
    double left = number(s0.attr("Left"));
    const py::object& s1 = list[1].shape;
    // With one column the gap is the vertical space below the first shape, otherwise the
    // horizontal one: left 10, width 100 and a next left of 120 give a gap of 10, and an overlap
    // clamps to 0 below.
    double gap = col_num == 1 ? number(s1.attr("Top")) - (top + height)
                              : number(s1.attr("Left")) - (left + width);
    if (gap < 0) gap = 0;

    for (size_t i = 0; i < list.size(); ++i) {
        // Placement is row-major: with col_num 3, shape 4 goes to row 1, column 1, so its top is
        // top + height + gap.
        double row = static_cast<double>(i / col_num), col = static_cast<double>(i % col_num);
        const py::object& s = list[i].shape;
        s.attr("Top") = top + row * height + row * gap;
        s.attr("Left") = left + col * width + col * gap;
        // Every shape takes the first shape's height and width.
        s.attr("Height") = height;
        s.attr("Width") = width;
    }
    return py::none();
}

// Draws one of fixed red marks on the active chart: which 0 to 2 add connectors, while 3 and
// higher add shapes.
py::object add_chart_mark(int which) {
    py::object chart = active_chart_or_tell();
    if (!chart) return py::none();
    py::object shapes = chart.attr("Shapes");
    py::object shape;
    switch (which) {
        case 0: shape = shapes.attr("AddConnector")(1, 131, 31, 229, 67); break;
        case 1: shape = shapes.attr("AddConnector")(1, 125, 15, 125, 118); break;
        case 2: shape = shapes.attr("AddConnector")(1, 21, 58, 260, 58); break;
        case 3: shape = shapes.attr("AddShape")(1, 133, 10, 37, 130); break;
        default: shape = shapes.attr("AddShape")(105, 62.8, 27.7, 46.4, 43.6); break;
    }
    // Shapes for which 3 and above are drawn as outlines only, so their fill is hidden.
    if (which >= 3) shape.attr("Fill").attr("Visible") = false;
    py::object line = shape.attr("Line");
    // A new colour object is made for each assignment.
    auto colour = [] { return g("RGB")(192, 0, 0); };
    switch (which) {
        case 0:
            line.attr("EndArrowheadStyle") = 2;
            line.attr("Visible") = true;
            line.attr("ForeColor").attr("RGB") = colour();
            line.attr("Transparency") = 0;
            line.attr("Weight") = 1;
            line.attr("DashStyle") = 10;
            break;
        case 1:
            line.attr("Visible") = true;
            line.attr("ForeColor").attr("RGB") = colour();
            line.attr("Transparency") = 0;
            line.attr("DashStyle") = 10;
            break;
        default: {
            // The default branch serves which 2 and up: 4 gets weight 1.15 and the rest 1.25, and
            // of these only 2 keeps dash style 10.
            const double weight = which == 4 ? 1.15 : 1.25;
            line.attr("Visible") = true;
            line.attr("Weight") = weight;
            line.attr("ForeColor").attr("RGB") = colour();
            line.attr("Transparency") = 0;
            line.attr("DashStyle") = which == 2 ? 10 : 11;
        }
    }
    return py::none();
}

// Colours each series from a palette, then sets number formats and tick-label fonts on the value,
// category and secondary value axes.
py::object chart_standard_format() {
    py::object chart = active_chart_or_tell();
    if (!chart) return py::none();
    py::object palette = g("COLOR_CHART_LIST");
    long long n = whole(chart.attr("SeriesCollection")().attr("Count"));
    for (long long i = 1; i <= n; ++i) {
        // The palette length is read on every pass; series i takes entry (i-1) % len, so with 4
        // colours series 6 uses entry 1.
        Py_ssize_t len = PyObject_Length(palette.ptr());
        if (len < 0) throw py::error_already_set();
        // An empty palette raises the same error Python's modulo would.
        if (len == 0) vcore::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
        py::object colour = palette[py::int_((i - 1) % len)];
        chart.attr("SeriesCollection")(i).attr("Format").attr("Line").attr("ForeColor").attr("RGB") = colour;
    }
    try {
        py::object constants = g("constants");
        auto font = [](const py::object& axis) {
            // The font is fetched anew for each property rather than held.
            auto f = [&]() -> py::object { return axis.attr("TickLabels").attr("Font"); };
            f().attr("Name") = "微软雅黑";
            f().attr("FontStyle") = "常规";
            f().attr("Size") = 7;
            f().attr("Strikethrough") = false;
            f().attr("Superscript") = false;
            f().attr("Subscript") = false;
            f().attr("OutlineFont") = false;
            f().attr("Shadow") = false;
            f().attr("Underline") = -4142;
            f().attr("ColorIndex") = 1;
            f().attr("Background") = g("constants").attr("xlTransparent");
        };
        py::object value_axis = chart.attr("Axes")(constants.attr("xlValue"));
        value_axis.attr("TickLabels").attr("NumberFormatLocal") = "#,##0_);[红色](#,##0)";
        font(value_axis);
        font(chart.attr("Axes")(constants.attr("xlCategory")));
        // The secondary axis comes last, so a chart lacking it still gets both primary axes
        // formatted.
        py::object secondary = chart.attr("Axes")(constants.attr("xlValue"), constants.attr("xlSecondary"));
        secondary.attr("TickLabels").attr("NumberFormatLocal") = "0%";
        font(secondary);
    } catch (std::exception&) {
        // a chart without one of the axes keeps what was set so far
    }
    return py::none();
}

}  // namespace wb
