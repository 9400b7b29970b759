// vantorpy.matchcells: nlp_vlookup (fuzzy lookup) and xLookup (extended lookup).
#include <pybind11/pybind11.h>

#include <string>

#include "matchcells.hpp"
#include "vcore/lazy.hpp"
#include "vcore/vcore.hpp"

namespace py = pybind11;
using namespace vcore;

PYBIND11_MODULE(matchcells, m) {
    // the runtime's path, search-path and regular-expression modules, the array and
    // table libraries, the vectorizers and metrics of scikit-learn and the host module
    import_into(m, "os");
    import_into(m, "sys");
    import_into(m, "re");
    import_into(m, "numpy", "np");
    import_into(m, "pandas", "pd");
    lazy_import_into(m, "sklearn.feature_extraction", "feature_extraction");  // with scipy: at first use
    lazy_import_into(m, "sklearn.metrics", "metrics");
    import_into(m, "xloil", "xlo");

    set_script_dir(m);

    {
        FuncSpec s;
        s.name = "nlp_vlookup";
        s.doc = matchcells::kFuzzyDoc;
        s.params = {arg("lookup_value"),
                    arg("table_array"),
                    arg("col_index_num", py::int_(1), Check::Any, "int"),
                    arg("include_score", py::bool_(false)),
                    arg("all_matches", py::bool_(false)),
                    arg("threshold", py::float_(0.3)),
                    arg("tokenizer_type", py::str(""))};
        def(m, s, matchcells::nlp_vlookup);
    }
    {
        FuncSpec s;
        s.name = "xLookup";
        s.has_doc = false;
        s.params = {arg("search_key"),       arg("lookup_range"),          arg("result_range"),
                    arg("missing_value", py::none()), arg("match_mode", py::int_(0)), arg("search_mode", py::int_(1))};
        def(m, s, matchcells::x_lookup, matchcells::x_lookup_raw);
    }
}
