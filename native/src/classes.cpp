// Classes through types.new_class, and dataclasses applied with the given flags.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "loom/classes.hpp"
#include "loom/runtime.hpp"

namespace loom {

ClassBody::ClassBody(const Scope& scope, py::object ns, py::str qualname)
    : scope_(scope), ns_(std::move(ns)), qualname_(std::move(qualname)) {
    PyObject* module_name =
        PyDict_GetItemWithError(scope_.globals().ptr(), scope_.name("__name__").ptr());
    if (!module_name && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (module_name) {
        ns_[scope_.name("__module__")] = py::handle(module_name);
    }
    ns_[scope_.name("__qualname__")] = qualname_;
}

py::str ClassBody::qualname(const Spec& spec) const {
    return py::reinterpret_steal<py::str>(
        PyUnicode_FromFormat("%U.%s", qualname_.ptr(), spec.name ? spec.name : ""));
}

py::object ClassBody::add(const Spec& spec, py::object fn) {
    ns_[scope_.name(spec.name)] = fn;
    return fn;
}

py::object ClassBody::wrap(const char* kind, const Spec& spec, py::object fn) {
    PyObject* wrapped = kind[0] == 's' ? PyStaticMethod_New(fn.ptr()) : PyClassMethod_New(fn.ptr());
    if (!wrapped) {
        throw py::error_already_set();
    }
    return add(spec, py::reinterpret_steal<py::object>(wrapped));
}

void ClassBody::attr(const char* name, py::handle value) {
    ns_[scope_.name(name)] = value;
}

void ClassBody::field(const char* name, const char* annotation) {
    if (!annotations_) {
        annotations_ = py::dict();
        ns_[scope_.name("__annotations__")] = annotations_;
    }
    annotations_[scope_.name(name)] = py::str(annotation);
}

void ClassBody::field(const char* name, const char* annotation, py::handle default_value) {
    field(name, annotation);
    attr(name, default_value);
}

namespace detail {

py::object new_class(const Scope& scope, const ClassSpec& spec, ClassBodyFn fn, void* context) {
    if (!spec.name) {
        throw py::type_error("loom: a class needs a name");
    }
    auto* parent = as_function(scope.function().ptr());
    py::str qualname = parent->code->is_module_body
                           ? py::str(spec.name)
                           : py::reinterpret_steal<py::str>(PyUnicode_FromFormat(
                                 "%U.<locals>.%s", parent->qualname, spec.name));
    py::tuple bases(spec.bases.size());
    for (std::size_t i = 0; i < spec.bases.size(); ++i) {
        bases[i] = spec.bases[i];
    }
    py::object kwds = spec.kwds ? spec.kwds : py::none();
    py::cpp_function exec_body([&](py::object ns) {
        ClassBody body(scope, ns, qualname);
        if (spec.doc) {
            body.attr("__doc__", py::str(spec.doc));
        }
        fn(context, body);
    });
    py::object types = scope.import_from("types", "new_class");
    return types(scope.name(spec.name), bases, kwds, exec_body);
}

}  // namespace detail

py::object dataclass(py::handle cls, const DataclassFlags& flags) {
    py::dict options;
    auto pass = [&](const char* name, const std::optional<bool>& value) {
        if (value) {
            options[name] = py::bool_(*value);
        }
    };
    pass("init", flags.init);
    pass("repr", flags.repr);
    pass("eq", flags.eq);
    pass("order", flags.order);
    pass("unsafe_hash", flags.unsafe_hash);
    pass("frozen", flags.frozen);
    pass("match_args", flags.match_args);
    pass("kw_only", flags.kw_only);
    pass("slots", flags.slots);
    pass("weakref_slot", flags.weakref_slot);
    return py::module_::import("dataclasses").attr("dataclass")(cls, **options);
}

}  // namespace loom
