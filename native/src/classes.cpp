// Classes through types.new_class, and dataclasses applied with the given flags.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

#include "loom/classes.hpp"
#include "loom/runtime.hpp"

namespace loom {

// Runs inside the exec_body callback of types.new_class, on the namespace it passes in. __module__
// is copied from the globals' __name__ only when that key exists. A failed lookup, as opposed to a
// missing key, raises. __qualname__ is always set.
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

// Joins the class qualname and the member name with a dot. For example, qualname_ "Outer.Inner"
// and decl.name "run" give "Outer.Inner.run". A null name gives "Outer.Inner.".
py::str ClassBody::qualname(const FunctionDecl& decl) const {
    return py::reinterpret_steal<py::str>(
        PyUnicode_FromFormat("%U.%s", qualname_.ptr(), decl.name ? decl.name : ""));
}

// Returns fn itself, so wrap can hand back the wrapped object it stored.
py::object ClassBody::add(const FunctionDecl& decl, py::object fn) {
    ns_[scope_.name(decl.name)] = fn;
    return fn;
}

py::object ClassBody::wrap(const char* kind, const FunctionDecl& decl, py::object fn) {
    // Only the first character of kind is tested. "s..." makes a staticmethod, and any other kind
    // makes a classmethod.
    PyObject* wrapped = kind[0] == 's' ? PyStaticMethod_New(fn.ptr()) : PyClassMethod_New(fn.ptr());
    if (!wrapped) {
        throw py::error_already_set();
    }
    return add(decl, py::reinterpret_steal<py::object>(wrapped));
}

// For each name, finds the registration under this class's qualname, declares it and builds the
// function with its method qualname. It then stores the function plain, as a staticmethod or as a
// classmethod. A binding registration stores nothing here.
void ClassBody::define(std::initializer_list<const char*> names) {
    // Copied once, so c_str() stays valid for every lookup in the loop.
    std::string owner = qualname_;
    for (const char* name : names) {
        const detail::Registration& r = detail::place(scope_, owner.c_str(), name);
        FunctionDecl decl = r.declare(scope_);
        py::object fn = detail::make_function(scope_, decl, r.impl, qualname(decl));
        switch (r.kind) {
            case detail::DefinitionKind::function:
                add(decl, fn);
                break;
            case detail::DefinitionKind::staticmethod:
                wrap("staticmethod", decl, fn);
                break;
            case detail::DefinitionKind::classmethod:
                wrap("classmethod", decl, fn);
                break;
            case detail::DefinitionKind::binding:
                break;
        }
    }
}

void ClassBody::attr(const char* name, py::handle value) {
    ns_[scope_.name(name)] = value;
}

// The __annotations__ dict is made on the first field and placed in the namespace once. Later
// fields add to that same dict. Each annotation is stored as a string, not evaluated.
void ClassBody::field(const char* name, const char* annotation) {
    if (!annotations_) {
        annotations_ = py::dict();
        ns_[scope_.name("__annotations__")] = annotations_;
    }
    annotations_[scope_.name(name)] = py::str(annotation);
}

// Like `name: annotation = default` in a class body: an annotation plus a class attribute of the
// same name.
void ClassBody::field(const char* name, const char* annotation, py::handle default_value) {
    field(name, annotation);
    attr(name, default_value);
}

py::object Module::define_class(const ClassDecl& decl, std::initializer_list<const char*> methods,
                                std::source_location where) const {
    at(where.line());
    // The body lambda captures methods by reference; new_class calls it before returning.
    py::object cls = new_class(*this, decl, [&](ClassBody& c) { c.define(methods); });
    store(decl.name, cls);
    return cls;
}

namespace detail {

// A class at module level gets its bare name as qualname. Inside a function it is nested under
// <locals>: a parent "make" and a class "Point" give "make.<locals>.Point". Missing kwds become
// None. exec_body captures locals by reference, which holds because types.new_class calls it
// before returning. __doc__ is set before fn runs, so the body can replace it.
py::object new_class(const Scope& scope, const ClassDecl& decl, ClassBodyFn fn, void* context) {
    if (!decl.name) {
        throw py::type_error("loom: a class needs a name");
    }
    auto* parent = as_function(scope.function().ptr());
    py::str qualname = parent->code->is_module_body
                           ? py::str(decl.name)
                           : py::reinterpret_steal<py::str>(PyUnicode_FromFormat(
                                 "%U.<locals>.%s", parent->qualname, decl.name));
    py::tuple bases(decl.bases.size());
    for (std::size_t i = 0; i < decl.bases.size(); ++i) {
        bases[i] = decl.bases[i];
    }
    py::object kwds = decl.kwds ? decl.kwds : py::none();
    py::cpp_function exec_body([&](py::object ns) {
        ClassBody body(scope, ns, qualname);
        if (decl.doc) {
            body.attr("__doc__", py::str(decl.doc));
        }
        fn(context, body);
    });
    py::object types = scope.import_from("types", "new_class");
    return types(scope.name(decl.name), bases, kwds, exec_body);
}

}  // namespace detail

// Only flags that hold a value are passed. Unset ones keep the defaults of dataclasses.dataclass.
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
