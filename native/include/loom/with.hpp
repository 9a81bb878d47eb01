// `with cm as value: body` for synchronous context managers (async with: loom::async_with).
//
//     py::object rows = loom::with(registry.attr("transaction")(), [&](py::object tx) {
//         return tx.attr("fetch_all")();
//     });
//
// __enter__ and __exit__ are looked up as `with` does (its TypeError texts); every exception
// out of the body, BaseException included, goes to __exit__ with its triple and is raised again
// unless __exit__ returns a true value. Returns the body's result (None when it returns void or
// the exception was suppressed).
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

#include "loom/coro.hpp"

namespace loom {
namespace py = pybind11;

namespace detail {
py::object enter(const py::object& cm, py::object& exit);
// Calls __exit__ with the triple of `failure` (or Nones); raises `failure` again unless
// suppressed; an error from __exit__ itself gets `failure` as its __context__.
void exit_with(const py::object& exit, const py::object& failure);
}  // namespace detail

template <class Body>
py::object with(py::object cm, Body&& body) {
    py::object exit;
    py::object value = detail::enter(cm, exit);
    py::object result = py::none();
    py::object failure;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body&, py::object>>) {
            body(std::move(value));
        } else {
            result = detail::to_object(body(std::move(value)));
        }
    } catch (...) {
        failure = detail::exception_in_flight();
    }
    detail::exit_with(exit, failure);
    return failure ? py::object(py::none()) : result;
}

}  // namespace loom
