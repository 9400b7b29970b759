// vantorpy.statcells: minIfs and maxIfs. Loading the module only creates the two functions.
#include <pybind11/pybind11.h>

#include "statcells.hpp"
#include "vcore/vcore.hpp"

namespace py = pybind11;
using namespace vcore;

namespace {

FuncSpec spec(const char* name) {
    FuncSpec s;
    s.name = name;
    s.has_doc = false;
    s.params = {arg("excel_range"), arg("criteria_range1"), arg("criterion1"), arg("criteria_range2", py::none()),
                arg("criterion2", py::none())};
    s.varargs = true;
    s.varargs_name = "more_criteria_ranges_and_criteria";
    return s;
}

}  // namespace

PYBIND11_MODULE(statcells, m) {
    def(m, spec("minIfs"), [](Args& a) { return statcells::min_max(a, false); });
    def(m, spec("maxIfs"), [](Args& a) { return statcells::min_max(a, true); });
    // the published formulas' path over the host's ranges (internal names)
    def(m, spec("_minIfs_cells"), [](Args& a) { return statcells::min_max(a, false, true); });
    def(m, spec("_maxIfs_cells"), [](Args& a) { return statcells::min_max(a, true, true); });
}
