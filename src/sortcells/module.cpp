// vantorpy.sortcells: sort, sortN and unique over a 2-D range of cell values.
#include <pybind11/pybind11.h>


#include "sortcells.hpp"
#include "vcore/vcore.hpp"

namespace py = pybind11;
using namespace vcore;

PYBIND11_MODULE(sortcells, m) {
    // 1. the module's folder; its parent holds the package folder
    set_script_dir(m);

    // 2. libraries
    import_into(m, "numpy", "np");
    import_into(m, "xloil", "xlo");
    import_into(m, "calendar");
    import_into(m, "datetime");
    import_into(m, "math");

    // 3. helpers from the package's utils module, beside this one
    std::string name = m.attr("__name__").cast<std::string>();
    // The package is the module name up to its last dot: vantorpy.sortcells gives vantorpy.utils,
    // and a name without a dot, such as sortcells, falls back to vantorpy.utils.
    auto dot = name.rfind('.');
    std::string utils = (dot == std::string::npos ? std::string("vantorpy") : name.substr(0, dot)) + ".utils";
    import_name_into(m, utils.c_str(), "catch_and_log");
    import_name_into(m, utils.c_str(), "formatter");

    // 4. the functions
    {
        FuncSpec s;
        s.name = "sort";
        s.has_doc = false;
        // A None sort_column2 makes sort order by the first key only, and ascending2 is then not
        // checked.
        s.params = {arg("excel_range"), arg("sort_column"), arg("ascending", py::bool_(true)),
                    arg("sort_column2", py::none()), arg("ascending2", py::bool_(true))};
        // Each lambda passes the arguments by position in the order of s.params, so a parameter
        // added or moved must be matched here.
        def(m, s, [](Args& a) { return sortcells::sort(a[0], a[1], a[2], a[3], a[4]); });
    }
    {
        FuncSpec s;
        s.name = "sortN";
        s.doc = "示例\nvSortN(A1:A10, 2)\n\n简介\n返回排序后数据集中的前 n 个项目。\n    ";
        // With both sort columns None the rows keep the range's order; mode must equal 0 to 3,
        // where 1 adds the rows tying with the n-th in sort_column1 and 2 skips duplicate rows.
        s.params = {arg("excel_range"),          arg("n", py::int_(1)),
                    arg("mode", py::int_(0)),    arg("sort_column1", py::none()),
                    arg("ascending1", py::bool_(true)), arg("sort_column2", py::none()),
                    arg("ascending2", py::bool_(true))};
        def(m, s, [](Args& a) { return sortcells::sortN(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); });
    }
    {
        FuncSpec s;
        s.name = "unique";
        s.doc = "示例\nUNIQUE(A1:A10)\n\n简介\n"
                "返回源范围中具有唯一性的行，剔除重复行。这些行按其在源范围中首次出现的顺序返回。\n    ";
        s.params = {arg("excel_range"), arg("by_column", py::bool_(false)), arg("exactly_once", py::bool_(false))};
        def(m, s, [](Args& a) { return sortcells::unique(a[0], a[1], a[2]); });
    }
}
