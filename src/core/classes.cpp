/*
 * Builds Python classes and their members from spec objects. make_class calls the metaclass with a
 * namespace built from the spec, method puts self before the other parameters of a function, and
 * the remaining helpers wrap the builtins.
 */
#include "vcore/classes.hpp"
#include "vcore/runtime.hpp"

namespace vcore {

py::object make_class(const ClassSpec& spec, const std::string& module) {
    py::list bases;
    for (const auto& b : spec.bases) bases.append(b);
    py::tuple bases_t(bases);
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // The metaclass is the type of the first base; a class with no bases uses type.
    if (!spec.bases.empty()) meta = py::type::of(spec.bases.front());
    py::dict ns;
    ns["__module__"] = module;
    ns["__qualname__"] = spec.qualname.empty() ? spec.name : spec.qualname;
    // has_doc decides, so an empty doc string still gives "" rather than None.
    ns["__doc__"] = spec.has_doc ? py::object(py::str(spec.doc)) : py::none();
    for (const auto& [name, value] : spec.members) ns[py::str(name)] = value;
    return meta(spec.name, bases_t, ns);
}

py::object method(FuncSpec spec, Body body, const std::string& module) {
    // self becomes the first parameter, which is why values[0] is taken as self below.
    spec.params.insert(spec.params.begin(), arg("self"));
    return make_function(
        std::move(spec),
        [body = std::move(body)](Args& a) {
            a.self = a.values[0];
            return body(a);
        },
        module);
}

FuncSpec method_spec(const std::string& cls, const std::string& name, std::vector<Param> params, const char* doc) {
    FuncSpec s = function_spec(name, std::move(params), doc);
    // For example, cls "Point" and name "move" give the qualname "Point.move".
    s.qualname = cls + "." + name;
    return s;
}

py::object staticmethod(py::object f) {
    return vcore::import("builtins").attr("staticmethod")(f);
}
py::object classmethod(py::object f) {
    return vcore::import("builtins").attr("classmethod")(f);
}
py::object property(py::object fget, py::object fset) {
    return vcore::import("builtins").attr("property")(fget, fset);
}

py::object super_attr(py::handle cls, py::handle self, const char* name) {
    return vcore::import("builtins").attr("super")(cls, self).attr(name);
}

}  // namespace vcore
