// What `g["name"]` gives: the module-level name's value, a py::object in every way but its
// call. Called with Python objects only, it hands them to the callee as they are (one vectorcall
// over borrowed references, as the interpreter calls); any other argument (C++ values,
// "name"_a = keywords, *args, **kwargs) goes through pybind11's call as before.
//
//     g["helper"](x);                                  // straight vectorcall
//     g["_fail"](code, "text", "retryable"_a = true);  // pybind11's call
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace loom {
namespace py = pybind11;

namespace detail {

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames);

// A callable's result as the interpreter's call checks it, once the result and the error
// indicator disagree: the same SystemError.
[[gnu::cold]] PyObject* disagreeing_result(PyObject* callable, PyObject* result) noexcept;

// Entries whose results need no check: a Python function's (the interpreter's own calls of one
// check nothing: its eval loop leaves the result and the error indicator agreeing) and a bound
// method's (it checks the call it makes). Learned when a module is made; null before.
extern vectorcallfunc python_function_entry;
extern vectorcallfunc bound_method_entry;
void learn_checked_entries() noexcept;

// A toolkit function of this module is entered directly: its results need none of the checks
// the interpreter makes on foreign callables' results. Another vectorcall callable is entered
// through its own entry too, with that check made here (as PyObject_Vectorcall makes it) where
// the entry does not make it already.
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf) {
    if (vectorcallfunc entry = PyVectorcall_Function(callable)) {
        if (entry == &function_vectorcall) {
            return function_vectorcall(callable, args, nargsf, nullptr);
        }
        PyObject* result = entry(callable, args, nargsf, nullptr);
        if (entry == python_function_entry || entry == bound_method_entry) {
            return result;
        }
        if ((result == nullptr) == (PyErr_Occurred() == nullptr)) [[unlikely]] {
            return disagreeing_result(callable, result);
        }
        return result;
    }
    return PyObject_Vectorcall(callable, args, nargsf, nullptr);
}

// A Python object passed as it is: not `*args` or `**kwargs`, which are handles too.
template <class A>
inline constexpr bool plain_object =
    std::is_base_of_v<py::handle, A> && !std::is_base_of_v<py::detail::args_proxy, A> &&
    !std::is_base_of_v<py::detail::kwargs_proxy, A>;

}  // namespace detail

class Global : public py::object {
  public:
    explicit Global(py::object value) noexcept : py::object(std::move(value)) {}

    template <class... A>
    py::object operator()(A&&... args) const {
        if constexpr ((detail::plain_object<std::remove_cvref_t<A>> && ...)) {
            if ((args.ptr() && ...)) {
                // The caller's references outlive the call; slot 0 lets the callee prepend
                // `self`.
                PyObject* stack[sizeof...(A) + 1] = {nullptr, args.ptr()...};
                PyObject* result = detail::vectorcall(
                    ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET);
                if (!result) {
                    throw py::error_already_set();
                }
                return py::reinterpret_steal<py::object>(result);
            }
        }
        // A null argument gets pybind11's error for it.
        return py::object::operator()(std::forward<A>(args)...);
    }
};

}  // namespace loom
