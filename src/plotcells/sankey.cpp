// The income-statement Sankey: revenue flowing into costs, expenses and profit, drawn
// from a node table and a link table and always saved beside the workbook.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <unordered_map>

#include "vcore/reasons.hpp"
#include "vcore/text.hpp"
#include "plotcells.hpp"

namespace py = pybind11;
using namespace vcore;

namespace plotcells {

namespace {

bool has_column(py::handle table, const char* name) {
    int r = PySequence_Contains(table.attr("columns").ptr(), py::str(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The cells of the column `name` of the table given to `param`, which its header row must
// have (`other` the column that could have stood in its place, named in the reason).
py::list column(py::handle table, const char* param, const char* name, const char* other = nullptr) {
    if (!has_column(table, name)) raise_missing_header(param, name, other, table.attr("columns"));
    return table[py::str(name)].attr("tolist")();
}

// A node name, type or colour as a text with the blanks around it removed: str(v).strip(),
// kept as the runtime's text (any code point, a lone surrogate too).
py::object name_of(py::handle v) { return py::str(v).attr("strip")(); }

bool is_blank(py::handle v) {
    if (v.is_none()) return true;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AsDouble(v.ptr()));
    if (PyUnicode_Check(v.ptr())) {
        py::object t = name_of(v);
        return PyUnicode_Check(t.ptr()) && PyUnicode_GET_LENGTH(t.ptr()) == 0;
    }
    return false;
}

// Node colours of the sheet layout, by the node's kind.
std::string kind_colour(const std::string& kind, std::unordered_map<std::string, std::string>& others) {
    if (kind == "收入") return "#3ba272";
    if (kind == "利润") return "#5470c6";
    if (kind == "成本") return "#ee6666";
    static const char* spare[] = {"#fac858", "#73c0de", "#fc8452", "#9a60b4", "#ea7ccc", "#91cc75"};
    auto it = others.find(kind);
    if (it != others.end()) return it->second;
    std::string c = spare[others.size() % (sizeof spare / sizeof spare[0])];
    others.emplace(kind, c);
    return c;
}

// A link drawn in its target's colour, see-through.
py::str translucent(py::handle colour) {
    std::string c = utf8(colour);
    if (c.size() == 7 && c[0] == '#') {
        try {
            int r = std::stoi(c.substr(1, 2), nullptr, 16), g = std::stoi(c.substr(3, 2), nullptr, 16),
                b = std::stoi(c.substr(5, 2), nullptr, 16);
            return py::str("rgba(" + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + ",0.4)");
        } catch (...) {
        }
    }
    return py::str("rgba(160,160,160,0.4)");
}


// The cell of a link row left empty: named by its place in the link table, with what the
// row needs.
[[noreturn]] void raise_empty_link_cell(py::handle links, const char* column, size_t i) {
    const Py_ssize_t row = table_row(links, static_cast<Py_ssize_t>(i));
    py::str name(column);
    raise_at_cell(PyExc_ValueError,
                  reason_text("参数 {}的{}是空的：这一行的连线缺了这一项，请填上它，或删掉这一行",
                              {column_argument("connections", name), nth_cell(row)}),
                  "connections", name, row, py::none());
}

// The first empty cell among `cells` (column name, cell) of link row `i`, unless all of
// them are empty: raised. True when all are empty (the row is no link).
bool empty_link_row(py::handle links, std::initializer_list<std::pair<const char*, py::handle>> cells, size_t i) {
    bool all = true, any = false;
    for (const auto& c : cells) {
        if (is_blank(c.second)) any = true;
        else all = false;
    }
    if (all) return true;
    if (any)
        for (const auto& c : cells)
            if (is_blank(c.second)) raise_empty_link_cell(links, c.first, i);
    return false;
}

// The flows of the link table's column `name` (its amounts): numbers, a number typed as
// text read as its number, none below 0 (plotly draws a flow below 0 as if it were one),
// refused naming the cell as the other charts' amounts are.
void check_amounts(py::handle links, const char* name) {
    require_number_column(PyExc_ValueError, links, "connections", py::str(name),
                          {"定连线的宽窄", false, nullptr, false, "桑基图的连线不能小于 0"});
}

// A node row whose label is empty while its colour is given: plotly would draw it as a
// node without a name. A row left wholly empty only holds its place (no link may lead to
// it), given a colour plotly takes, which draws nothing.
void check_labels(const py::list& labels, py::list& colours) {
    for (size_t i = 0; i < labels.size(); ++i) {
        if (!is_blank(labels[i])) continue;
        if (is_blank(colours[i])) {
            colours[i] = py::str("rgba(0,0,0,0)");
            continue;
        }
        raise_at_cell(PyExc_ValueError,
                      reason_text("参数 {}的{}是空的：每个节点都要有名称，请填上名称，或删掉这一行",
                                  {column_argument("nodes", py::str("label")), nth_cell(static_cast<Py_ssize_t>(i))}),
                      "nodes", py::str("label"), static_cast<Py_ssize_t>(i), labels[i]);
    }
}

// The node position `v` that link row `i` gives in its column `column`: a whole number
// counting the node table's rows from 0, on a row that holds a node; anything else is
// refused naming the cell (plotly leaves such a link out without a word).
py::object node_position(py::handle links, const char* column, py::handle v, size_t i, const py::list& labels) {
    const Py_ssize_t row = table_row(links, static_cast<Py_ssize_t>(i));
    py::str name(column);
    py::object number = drawn_number(v) ? py::reinterpret_borrow<py::object>(v) : typed_number(v);
    const size_t n = labels.size();
    if (number) {
        const double d = PyFloat_AsDouble(number.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (d >= 0 && d < static_cast<double>(n) && d == std::floor(d)) {
            const size_t at = static_cast<size_t>(d);
            if (!is_blank(labels[at])) return py::int_(at);
            raise_at_cell(PyExc_ValueError,
                          reason_text("参数 {}的{} {} 指向节点表里空着的一行：请在节点表的这一行填上节点，或改成有节点的一行的位置",
                                      {column_argument("connections", name), nth_cell(row), cell_shown(v)}),
                          "connections", name, row, v);
        }
    }
    py::str rows = n == 0 ? py::str("节点表里没有节点，请先在节点表填上节点")
                          : py::str(reason_text("节点表有 {} 行，位置从 0 数到 {}，请改成其中一行的位置",
                                                {py::int_(n), py::int_(n - 1)}));
    raise_at_cell(PyExc_ValueError,
                  reason_text("参数 {}的{} {} 不是节点表里一行的位置：{}",
                              {column_argument("connections", name), nth_cell(row), cell_shown(v), rows}),
                  "connections", name, row, v);
}

// A node table read from a range without its empty rows, as the links count them: each
// node at the row it stood on, an empty row an unnamed node.
py::object nodes_by_row(const py::object& nodes) {
    const size_t n = py::len(nodes);
    if (n == 0) return nodes;
    const Py_ssize_t last = table_row(nodes, static_cast<Py_ssize_t>(n - 1));
    if (last == static_cast<Py_ssize_t>(n - 1)) return nodes;
    return nodes.attr("reindex")(vcore::import("builtins").attr("range")(last + 1));
}

}  // namespace

void define_sankey_income(py::module_& m) {
    FuncSpec s;
    s.name = "sankey_income";
    s.has_doc = false;
    s.params = {arg("nodes", Check::Any, "xlo.Array()"), arg("connections", Check::Any, "xlo.Array()"),
                arg("title", py::str(""))};
    def(m, s, [](Args& a) -> py::object {
        py::object nodes = a[0], links = a[1], title = a[2];
        if (has_column(nodes, "label") || !has_column(nodes, "节点名")) nodes = nodes_by_row(nodes);

        // Nodes: label and color, or the sheet layout 节点名 and 节点类型 (blank rows skipped).
        py::list raw_labels, node_colours;
        if (has_column(nodes, "label") || !has_column(nodes, "节点名")) {
            raw_labels = column(nodes, "nodes", "label", "节点名");
            node_colours = column(nodes, "nodes", "color");
            check_labels(raw_labels, node_colours);
        } else {
            py::list names = column(nodes, "nodes", "节点名");
            const bool typed = has_column(nodes, "节点类型"), coloured = has_column(nodes, "color");
            py::list kinds = typed ? column(nodes, "nodes", "节点类型") : py::list();
            py::list given = coloured ? column(nodes, "nodes", "color") : py::list();
            std::unordered_map<std::string, std::string> others;
            for (size_t i = 0; i < names.size(); ++i) {
                if (is_blank(names[i])) continue;
                raw_labels.append(names[i]);
                if (coloured && !is_blank(given[i])) node_colours.append(given[i]);
                else node_colours.append(py::str(kind_colour(typed && !is_blank(kinds[i]) ? utf8(name_of(kinds[i])) : "", others)));
            }
        }
        py::list labels;
        for (auto v : raw_labels)
            labels.append(vcore::concat({py::str("<b>"), is_blank(v) ? py::str("") : py::str(v), py::str("</b>")}));

        // Links: positions, or node names as the sample sheet writes them.
        py::list source, target, value, link_colours, yoy;
        bool with_yoy = false;
        if (has_column(links, "sourceRownum") || !has_column(links, "源节点")) {
            py::list from = column(links, "connections", "sourceRownum", "源节点");
            py::list to = column(links, "connections", "rownum");
            check_amounts(links, "value");
            py::list amount = column(links, "connections", "value");
            py::list given = column(links, "connections", "color");
            for (size_t i = 0; i < from.size(); ++i) {
                if (empty_link_row(links, {{"sourceRownum", from[i]}, {"rownum", to[i]}, {"value", amount[i]}}, i))
                    continue;
                source.append(node_position(links, "sourceRownum", from[i], i, raw_labels));
                target.append(node_position(links, "rownum", to[i], i, raw_labels));
                value.append(amount[i]);
                link_colours.append(given[i]);
            }
        } else {
            py::dict position;  // node name -> its first position
            for (size_t i = 0; i < raw_labels.size(); ++i) {
                py::object name = name_of(raw_labels[i]);
                if (!position.contains(name)) position[name] = py::int_(i);
            }
            py::list from = column(links, "connections", "源节点"), to = column(links, "connections", "目标节点");
            const char* amounts = has_column(links, "值") ? "值" : "value";
            check_amounts(links, amounts);
            py::list amount = column(links, "connections", amounts, "值");
            const bool coloured = has_column(links, "color");
            py::list given = coloured ? column(links, "connections", "color") : py::list();
            with_yoy = has_column(links, "同比");
            py::list change = with_yoy ? column(links, "connections", "同比") : py::list();
            auto find = [&](py::handle v) -> size_t {
                py::object name = name_of(v);
                PyObject* at = PyDict_GetItemWithError(position.ptr(), name.ptr());
                if (!at) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    raise_reason(PyExc_ValueError, "连线的节点 {} 不在节点表中：请在节点表的“节点名”列加上它，或改正连线表里的名字",
                                 {short_repr(name)});
                }
                return PyLong_AsSize_t(at);
            };
            for (size_t i = 0; i < from.size(); ++i) {
                if (empty_link_row(links, {{"源节点", from[i]}, {"目标节点", to[i]}}, i)) continue;
                size_t s_pos = find(from[i]), t_pos = find(to[i]);
                if (s_pos == t_pos) continue;  // a node's own total, not a flow between two items
                source.append(s_pos);
                target.append(t_pos);
                value.append(amount[i]);
                link_colours.append(coloured && !is_blank(given[i]) ? py::object(given[i])
                                                                    : py::object(translucent(node_colours[t_pos])));
                if (with_yoy) yoy.append(is_blank(change[i]) ? py::str("") : py::str(change[i]));
            }
        }

        py::object go = G("go");
        py::dict outline;
        outline["color"] = "rgba(0,0,0,0)";
        py::dict node;
        node["label"] = labels;
        node["align"] = "center";
        node["line"] = outline;
        node["color"] = node_colours;
        py::dict link;
        link["source"] = source;
        link["target"] = target;
        link["value"] = value;
        link["color"] = link_colours;
        if (with_yoy) {
            link["customdata"] = yoy;
            link["hovertemplate"] = "%{source.label} → %{target.label}<br>%{value}<br>同比: %{customdata}<extra></extra>";
        }
        py::dict trace_kw;
        trace_kw["arrangement"] = "perpendicular";
        trace_kw["node"] = node;
        trace_kw["link"] = link;
        py::object trace = go.attr("Sankey")(**trace_kw);

        py::object layout = go.attr("Layout")(py::arg("title") = go.attr("layout").attr("Title")(py::arg("text") = title));
        py::list data;
        data.append(trace);
        py::object fig = go.attr("Figure")(py::arg("data") = data, py::arg("layout") = layout);

        py::dict font;
        font["color"] = "black";
        font["size"] = 12;
        py::dict note;
        note["x"] = 0;
        note["y"] = -0.1;
        note["xref"] = "paper";
        note["yref"] = "paper";
        note["text"] = std::string("数据来源: 上市公司财报    制图：墨澄插件(") + kWebsiteHost + ")";
        note["showarrow"] = false;
        note["font"] = font;
        fig.attr("add_annotation")(**note);

        return G("show_or_save")(fig, true);
    });
}

}  // namespace plotcells
