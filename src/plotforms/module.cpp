// vantorpy.plotforms: importing it imports its libraries and creates the chart
// dialog classes and the factory; no window is opened and nothing is read.
#include <pybind11/pybind11.h>

#include "plotforms.hpp"

namespace py = pybind11;
using namespace vcore;

PYBIND11_MODULE(plotforms, m) {
    using namespace plotforms;
    set_this_module(m);

    // libraries, in the order the module names them
    import_into(m, "numpy", "np");
    import_into(m, "math");
    import_name_into(m, "typing", "Union");
    import_into(m, "webbrowser");
    import_into(m, "tkinter", "tk");
    import_name_into(m, "tkinter", "ttk");
    import_name_into(m, "tkinter", "messagebox");
    import_into(m, "xloil", "xlo");
    py::object base = import_name_into(m, "vantorpy.formkit", "ChartDialogBase");

    // the dialog classes, each bound as soon as it exists
    for (auto& spec : first_group()) {
        std::string name = spec.name;
        m.attr(name.c_str()) = make_dialog_class(std::move(spec), base, kModule);
    }
}
