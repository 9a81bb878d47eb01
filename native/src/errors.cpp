// raise / raise from / the exception being handled, with Python's semantics.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "loom/errors.hpp"

namespace loom {
namespace {

// An exception instance for `raise exc`: classes are called with no arguments.
py::object instantiate(py::handle exc, const char* not_an_exception) {
    if (PyExceptionClass_Check(exc.ptr())) {
        PyObject* made = PyObject_CallNoArgs(exc.ptr());
        if (!made) {
            throw py::error_already_set();
        }
        if (!PyExceptionInstance_Check(made)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         exc.ptr(), Py_TYPE(made));
            Py_DECREF(made);
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(made);
    }
    if (PyExceptionInstance_Check(exc.ptr())) {
        return py::reinterpret_borrow<py::object>(exc);
    }
    PyErr_SetString(PyExc_TypeError, not_an_exception);
    throw py::error_already_set();
}

[[noreturn]] void raise_instance(const py::object& exc) {
    // PyErr_SetObject chains the exception being handled as __context__, as `raise` does.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

}  // namespace

void raise(py::handle exc) {
    raise_instance(instantiate(exc, "exceptions must derive from BaseException"));
}

void raise_from(py::handle exc, py::handle cause) {
    py::object instance = instantiate(exc, "exceptions must derive from BaseException");
    if (!cause || cause.is_none()) {
        PyException_SetCause(instance.ptr(), nullptr);
    } else {
        py::object reason = instantiate(cause, "exception causes must derive from BaseException");
        // Steals the cause and sets __suppress_context__.
        PyException_SetCause(instance.ptr(), reason.release().ptr());
    }
    raise_instance(instance);
}

void raise_from_none(py::handle exc) {
    raise_from(exc, py::none());
}

// Saves the thread's own slot (not the topmost handled exception found further down the
// stack), so the exit puts back exactly what was there.
Handling::Handling(py::handle exception)
    : previous_(Py_XNewRef(PyThreadState_Get()->exc_info->exc_value)) {
    PyErr_SetHandledException(exception.ptr());
}

Handling::Handling(const py::error_already_set& err) : Handling(err.value()) {}

Handling::~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

}  // namespace loom
