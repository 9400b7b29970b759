// vantorpy._convert: the entry script's range conversions, done natively. Internal:
// the deliverables' public names are elsewhere.
#include <pybind11/pybind11.h>

#include "at_once.hpp"
#include "vcore/convert.hpp"
#include "vcore/vcore.hpp"

namespace py = pybind11;
using namespace vcore;

PYBIND11_MODULE(_convert, m) {
    struct One {
        const char* name;
        py::object (*fn)(py::handle);
    };
    const One fns[] = {
        {"cell_text", [](py::handle v) -> py::object { return cell_text(v); }},
        {"flat", [](py::handle v) -> py::object { return flat_cells(v); }},
        {"texts", [](py::handle v) -> py::object { return cell_texts(v); }},
        {"rows", [](py::handle v) -> py::object { return rows_of(v); }},
        {"records", [](py::handle v) -> py::object { return records_of(v); }},
        {"array", [](py::handle v) -> py::object { return object_array(v); }},
    };
    for (const One& f : fns) {
        auto fn = f.fn;
        def(m, function_spec(f.name, {arg("v")}), [fn](Args& a) -> py::object { return fn(a[0]); });
    }
    def(m, function_spec("at_once", {arg("target"), arg("call"), arg("required", Check::Int), arg("texts")}),
        [](Args& a) -> py::object {
            return make_at_once(a[0], a[1], PyLong_AsSsize_t(a[2].ptr()), a[3]);
        });
}
