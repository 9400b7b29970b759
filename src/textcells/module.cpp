// vantorpy.textcells: regular expressions, split and join, validity tests, group-by and
// pivot tables.
#include <pybind11/pybind11.h>


#include "textcells.hpp"
#include "vcore/vcore.hpp"

namespace py = pybind11;
using namespace vcore;

namespace {

// Every function here is registered through function_spec with its name, parameters and optional
// docstring.
FuncSpec plain(const char* name, std::vector<Param> params, const char* doc = nullptr) {
    return function_spec(name, std::move(params), doc);
}

// kGroupByDoc is shared by group_by and _group_by_range, which take the same three parameters.
const char* const kGroupByDoc =
    "\n"
    "    data: List[dict] 输入数据（例如从Excel读取的字典列表）\n"
    "    group_cols: str 分组字段（逗号分隔，如 \"部门,月份\"）\n"
    "    agg_cols: str 聚合列定义（如 \"销售额:sum,人数:count\"）\n"
    "    返回：动态数组格式的二维列表（含标题行）\n"
    "    ";

const char* const kPivotDoc =
    "\n"
    "    data: List[dict] 输入数据\n"
    "    rows: str 行分组字段（如 \"部门\"）\n"
    "    cols: str 列分组字段（如 \"月份\"）\n"
    "    value_col: str 要聚合的数值列\n"
    "    aggregation: str 聚合方式（sum/count/average/max）\n"
    "    返回：二维列表（动态数组格式）\n"
    "    ";

}  // namespace

// The module setup appends the package's parent folder to the search path, imports re, datetime
// and numpy into the module, and then registers the functions.
PYBIND11_MODULE(textcells, m) {
    // 1. the folder above the package folder goes on the module search path
    append_sys_path(package_parent());

    // 2. libraries
    import_into(m, "re");
    import_into(m, "datetime");
    // numpy goes into the module under the name np.
    import_into(m, "numpy", "np");

    // 3. the functions
    {
        // exactly a text: a derived text kind and None are refused as well
        auto extract = [](py::handle text, py::handle regex, py::handle dilimiter) {
            // The check comes before the call, so a None or a str subclass delimiter fails as an
            // argument-type error.
            if (!PyUnicode_CheckExact(dilimiter.ptr())) raise_arg_type("dilimiter", "str", dilimiter);
            return textcells::regexExtract(text, regex, dilimiter);
        };
        // The delimiter defaults to ",". One callable reads the bound Args, and a second takes a
        // plain argument array with its count; both go through the same check.
        def(m, plain("regexExtract", {arg("text"), arg("regex"), arg("dilimiter", py::str(","))}),
            [extract](Args& a) { return extract(a[0], a[1], a[2]); },
            [extract](PyObject* const* a, size_t) { return extract(a[0], a[1], a[2]); });
    }
    def(m, plain("regexMatch", {arg("text"), arg("regex")}),
        [](Args& a) { return textcells::regexMatch(a[0], a[1]); });
    def(m, plain("regexReplace", {arg("text"), arg("regex"), arg("replacement")}),
        [](Args& a) { return textcells::regexReplace(a[0], a[1], a[2]); });
    // split_each_char and remove_empty_text both default to True.
    def(m,
        plain("split", {arg("text"), arg("delimiter"), arg("split_each_char", py::bool_(true)),
                        arg("remove_empty_text", py::bool_(true))}),
        [](Args& a) { return textcells::split(a[0], a[1], a[2], a[3]); });
    // join has no defaults, so all three arguments must be given.
    def(m, plain("join", {arg("delimiter"), arg("ignore_empty"), arg("texts")}),
        [](Args& a) { return textcells::join(a[0], a[1], a[2]); });
    def(m, plain("isURL", {arg("value")}), [](Args& a) { return textcells::isURL(a[0]); });
    def(m, plain("isDate", {arg("value")}), [](Args& a) { return textcells::isDate(a[0]); });
    def(m, plain("isEmail", {arg("value")}), [](Args& a) { return textcells::isEmail(a[0]); });
    def(m, plain("group_by", {arg("data"), arg("group_cols"), arg("agg_cols")}, kGroupByDoc),
        [](Args& a) { return textcells::group_by(a[0], a[1], a[2]); });
    // The published formula's path: the host's range read in place (internal name).
    def(m, plain("_group_by_range", {arg("data"), arg("group_cols"), arg("agg_cols")}, kGroupByDoc),
        [](Args& a) { return textcells::group_by_range(a[0], a[1], a[2]); });
    // aggregation defaults to "sum"; the docstring lists sum, count, average and max.
    def(m,
        plain("pivot_by", {arg("data"), arg("rows"), arg("cols"), arg("value_col"), arg("aggregation", py::str("sum"))},
              kPivotDoc),
        [](Args& a) { return textcells::pivot_by(a[0], a[1], a[2], a[3], a[4]); });
}
