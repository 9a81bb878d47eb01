// `from module import name` with the interpreter's own lookup order and error.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "loom/errors.hpp"
#include "loom/imports.hpp"

namespace loom {
namespace {

// getattr(obj, name) or null when it has no such attribute; other errors propagate.
py::object optional_attr(py::handle obj, py::handle name) {
    // The result is empty only when the lookup raised AttributeError. Callers test it with its
    // bool conversion.
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) {
        return py::reinterpret_steal<py::object>(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return {};
}

bool initializing(py::handle module) {
    // This reads the _initializing flag that the import system sets on a module's spec while the
    // module is loading. A missing spec or flag, or an error reading its truth, counts as not
    // initializing.
    py::object spec = optional_attr(module, py::str("__spec__"));
    if (!spec || spec.is_none()) {
        return false;
    }
    PyObject* flag = PyObject_GetAttrString(spec.ptr(), "_initializing");
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 1;
}

[[noreturn]] void cannot_import(py::handle module, py::handle name, py::object pkgname) {
    // This builds the interpreter's own ImportError wording. Without a str filename the message
    // says "unknown location" and path is None. With one, the message names the path, and gets the
    // circular-import wording while the module is still loading.
    PyObject* path_raw = PyModule_GetFilenameObject(module.ptr());
    if (!path_raw) {
        PyErr_Clear();
    }
    py::object path = py::reinterpret_steal<py::object>(path_raw);
    // A null pkgname is shown as "<unknown module name>" in the message and passed as name=None.
    py::object shown = pkgname ? pkgname : py::object(py::str("<unknown module name>"));
    py::object message;
    if (!path || !PyUnicode_Check(path.ptr())) {
        path = py::none();
        message = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            "cannot import name %R from %R (unknown location)", name.ptr(), shown.ptr()));
    } else {
        const char* format = initializing(module)
                                 ? "cannot import name %R from partially initialized module %R "
                                   "(most likely due to a circular import) (%S)"
                                 : "cannot import name %R from %R (%S)";
        message = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat(format, name.ptr(), shown.ptr(), path.ptr()));
    }
    // A failure to format the message propagates instead of the ImportError.
    if (!message) {
        throw py::error_already_set();
    }
    raise(py::handle(PyExc_ImportError)(message, py::arg("name") = pkgname ? pkgname : py::none(),
                                        py::arg("path") = path, py::arg("name_from") = name));
}

}  // namespace

py::object import_from(py::handle module, py::handle name) {
    // Passing a non-empty fromlist at level 0 makes the import return the named module itself
    // rather than its top-level package. If that module is a package, the call also tries to
    // import `name` as its submodule.
    py::tuple fromlist = py::make_tuple(name);
    PyObject* imported =
        PyImport_ImportModuleLevelObject(module.ptr(), nullptr, nullptr, fromlist.ptr(), 0);
    if (!imported) {
        throw py::error_already_set();
    }
    py::object mod = py::reinterpret_steal<py::object>(imported);
    if (py::object value = optional_attr(mod, name)) {
        return value;
    }
    // A submodule being imported (circular imports) is in sys.modules before it is an
    // attribute of its package.
    py::object pkgname;
    // A missing or non-str __name__ leaves pkgname empty. The submodule lookup is then skipped and
    // the error names an unknown module.
    PyObject* raw_name = PyObject_GetAttrString(mod.ptr(), "__name__");
    if (!raw_name) {
        PyErr_Clear();
    } else if (!PyUnicode_Check(raw_name)) {
        Py_DECREF(raw_name);
    } else {
        pkgname = py::reinterpret_steal<py::object>(raw_name);
        py::object full = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("%U.%U", pkgname.ptr(), name.ptr()));
        if (!full) {
            throw py::error_already_set();
        }
        // PyImport_GetModule returns a new reference. Null without an error set means "pkg.name"
        // is not in sys.modules.
        PyObject* sub = PyImport_GetModule(full.ptr());
        if (sub) {
            return py::reinterpret_steal<py::object>(sub);
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    cannot_import(mod, name, std::move(pkgname));
}

py::object import_from(const char* module, const char* name) {
    // Convenience overload for C strings; it converts both to str and delegates.
    return import_from(py::str(module), py::str(name));
}

}  // namespace loom
