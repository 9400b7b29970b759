// vantorpy.seriescells: prophet, fill_with_cs, fill_with_knn and seasonal_decom. The
// forecasting, decomposition, spline and imputation libraries are imported by the
// functions on each call, so the module loads where they are missing.
#include <pybind11/pybind11.h>

#include <string>

#include "seriescells.hpp"
#include "vcore/vcore.hpp"

namespace py = pybind11;
using namespace vcore;

PYBIND11_MODULE(seriescells, m) {
    set_script_dir(m);

    import_into(m, "pandas", "pd");
    import_into(m, "numpy", "np");
    import_into(m, "xloil", "xlo");
    import_name_into(m, "xloil.pandas", "PDFrame");
    import_name_into(m, "vantorpy.utils", "load_to_dataframe");
    // The seriescells functions read pd, np, xlo, PDFrame and load_to_dataframe from this
    // dictionary through global() when called, so these names must be in the module before any
    // call.
    seriescells::set_globals(m.attr("__dict__"));

    // The same default text is given to every range parameter of the four functions below.
    const char* kArray = "xlo.Array()";
    {
        FuncSpec s;
        s.name = "prophet";
        s.has_doc = false;
        // Only periods has a default here (365); ds and y are given none.
        s.params = {arg("arr", Check::Any, kArray), arg("ds"), arg("y"), arg("periods", py::int_(365))};
        // The result annotation names the PDFrame imported into the module above.
        s.return_annotation = "PDFrame(index=False)";
        def(m, s, seriescells::prophet);
    }
    {
        FuncSpec s;
        s.name = "fill_with_cs";
        s.has_doc = false;
        s.params = {arg("arr", Check::Any, kArray)};
        def(m, s, seriescells::fill_with_cs);
    }
    {
        FuncSpec s;
        s.name = "fill_with_knn";
        s.has_doc = false;
        s.params = {arg("arr1", Check::Any, kArray), arg("arr2", Check::Any, kArray),
                    arg("n_neighbors", py::int_(3))};
        def(m, s, seriescells::fill_with_knn);
    }
    {
        FuncSpec s;
        s.name = "seasonal_decom";
        s.has_doc = false;
        // period defaults to 12 here, while prophet's periods defaults to 365.
        s.params = {arg("arr", Check::Any, kArray), arg("ds"), arg("y"), arg("period", py::int_(12))};
        def(m, s, seriescells::seasonal_decom);
    }
}
