// Python value semantics, delegated to the interpreter.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "loom/values.hpp"

namespace loom {
namespace {

// Takes ownership of the new reference a C API call returned. A null result means that call has
// already set a Python error, and throwing error_already_set carries that same error on to Python.
template <class T = py::object>
T steal_or_throw(PyObject* result) {
    if (!result) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<T>(result);
}

// Looks the name up in the builtins of the running frame. PyDict_GetItemString returns a borrowed
// reference, so it is borrowed into an owned object. A missing name raises NameError in Python's
// own wording.
py::object builtin(const char* name) {
    PyObject* found = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!found) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(found);
}

}  // namespace

bool truthy(py::handle value) {
    // PyObject_IsTrue returns -1 when __bool__ or __len__ raises, so only 1 counts as true.
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth == 1;
}

py::str format_default(py::handle value) {
    // A null spec makes this format(value, ''), the same as an f-string field with no format spec.
    return steal_or_throw<py::str>(PyObject_Format(value.ptr(), nullptr));
}

py::str to_str(py::handle value) {
    return steal_or_throw<py::str>(PyObject_Str(value.ptr()));
}

py::list to_list(py::handle value) {
    // PySequence_List always builds a new list, even when given a list.
    return steal_or_throw<py::list>(PySequence_List(value.ptr()));
}

py::set to_set(py::handle value) {
    return steal_or_throw<py::set>(PySet_New(value.ptr()));
}

py::object to_int(py::handle value) {
    return steal_or_throw(PyNumber_Long(value.ptr()));
}

py::object round(py::handle value) {
    // Calling the builtin keeps Python's rounding, so round(2.5) gives 2 and the result follows
    // the argument's __round__.
    return builtin("round")(value);
}

py::object round(py::handle value, py::handle ndigits) {
    return builtin("round")(value, ndigits);
}

py::str lower(py::handle text) {
    return steal_or_throw<py::str>(PyObject_CallMethod(text.ptr(), "lower", nullptr));
}

py::str repr(py::handle value) {
    return steal_or_throw<py::str>(PyObject_Repr(value.ptr()));
}

bool contains(py::handle container, py::handle item) {
    // This is `item in container`, and it returns -1 if __contains__ or iteration raises.
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

namespace {
// Rejects anything that is not a str (subclasses pass) with a TypeError naming the type, cut to
// 200 characters. The returned pointer is borrowed from the argument.
PyObject* checked_text(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    return text.ptr();
}
}  // namespace

Py_ssize_t text_length(py::handle text) {
    // Counts code points, not bytes: "héllo" gives 5.
    return PyUnicode_GET_LENGTH(checked_text(text));
}

// Holding text_ keeps the string alive, so data_, kind_ and length_ stay valid for as long as this
// Chars lives.
Chars::Chars(py::handle text)
    : text_(py::reinterpret_borrow<py::object>(checked_text(text))),
      kind_(PyUnicode_KIND(text_.ptr())),
      data_(PyUnicode_DATA(text_.ptr())),
      length_(PyUnicode_GET_LENGTH(text_.ptr())) {}

bool is_nonempty_text(py::handle value) {
    // text_length runs only after is_str has passed, and an empty str gives false.
    return is_str(value) && text_length(value) > 0;
}

namespace detail {

// Does the work of Python's `a, b = value`. It takes exactly count items and raises ValueError
// worded as Python words it: with count 2 and value [1], the message is "expected 2, got 1".
void unpack_into(py::handle value, py::object* out, std::size_t count) {
    py::object iterator = py::iter(value);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = PyIter_Next(iterator.ptr());
        if (item == nullptr) {
            // A null with an error set means the iterator raised, and that error is passed on
            // rather than replaced.
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)",
                         count, i);
            throw py::error_already_set();
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    // One more pull detects surplus items. The surplus item is released at once, before the error
    // is raised.
    PyObject* extra = PyIter_Next(iterator.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
        throw py::error_already_set();
    }
    // A null from the final pull may still carry an error the iterator raised while it was
    // reaching its end.
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
}

}  // namespace detail
}  // namespace loom
