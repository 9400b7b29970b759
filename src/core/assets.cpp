// Chart pages load the chart library's scripts from the copies installed with the add-in.
#include "vcore/assets.hpp"

#include "vcore/runtime.hpp"

namespace vcore {

py::object installed_script_folder() {
    // the package folder is the folder of this module's file
    py::object folder = import("os").attr("fsdecode")(py::bytes(module_dir()));
    return import("os").attr("path").attr("join")(folder, "static", "echarts");
}

void use_installed_scripts(py::handle chart) {
    py::object folder = installed_script_folder();
    py::object files = import_from("pyecharts.datasets", "FILENAMES");
    py::object path = import("os").attr("path");
    // the page names a script by its entry in the library's file table, as the library
    // does when it writes the page's script elements (the names are copied into a list of
    // our own: the library's list may change while a name is looked up)
    py::object items = chart.attr("js_dependencies").attr("items");
    py::list deps = py::reinterpret_steal<py::list>(PySequence_List(items.ptr()));
    if (!deps) throw py::error_already_set();
    for (auto dep : deps) {
        if (!files.contains(dep)) continue;  // an address of its own, not on the host
        py::object entry = files[dep];
        py::str rel = py::str("{}.{}").format(entry[py::int_(0)], entry[py::int_(1)]);
        int present = PyObject_IsTrue(path.attr("isfile")(path.attr("join")(folder, rel)).ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) return;
    }
    py::object uri = import("pathlib").attr("Path")(folder).attr("as_uri")();
    chart.attr("js_host") = py::str("{}/").format(uri);
}

}  // namespace vcore
