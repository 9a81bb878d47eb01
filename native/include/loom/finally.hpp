// `try: body() finally: cleanup()` for synchronous code.
//
//     loom::try_finally([&] { apply(changes); }, [&] { lock.attr("release")(); });
//
// `try: body() except BaseException: undo(); raise`: the undo of a step that failed half-way,
// run only when `body` raises, the same way as the clean-up below:
//
//     loom::on_failure([&] { save(); }, [&] { lock.attr("release")(); });
//
// `cleanup` runs after `body` on every path: a return, an Exception, a BaseException
// (GeneratorExit, KeyboardInterrupt) and a C++ exception (translated to its Python exception
// first, as at a function boundary). Nothing is swallowed: after the clean-up the very exception
// object goes on. While the clean-up runs that exception is the one being handled, as in a
// `finally` block; an error raised by the clean-up replaces it and gets it as __context__.
// Returns what `body` returns (void or a Python object). No co_await or co_yield inside either
// callable: around a suspension point, catch py::error_already_set as loom/generator.hpp shows.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

#include "loom/coro.hpp"
#include "loom/errors.hpp"

namespace loom {
namespace py = pybind11;

template <class Body, class Cleanup>
std::invoke_result_t<Body&> try_finally(Body&& body, Cleanup&& cleanup) {
    using R = std::invoke_result_t<Body&>;
    static_assert(std::is_void_v<R> || std::is_base_of_v<py::handle, std::remove_cvref_t<R>>,
                  "the body of loom::try_finally returns void or a Python object");
    py::object failure;
    if constexpr (std::is_void_v<R>) {
        try {
            body();
        } catch (...) {
            failure = detail::exception_in_flight();
        }
        if (failure) {
            detail::cleanup_after(std::move(failure), cleanup);
        }
        cleanup();
    } else {
        std::remove_cvref_t<R> result;
        try {
            result = body();
        } catch (...) {
            failure = detail::exception_in_flight();
        }
        if (failure) {
            detail::cleanup_after(std::move(failure), cleanup);
        }
        cleanup();
        return result;
    }
}

template <class Body, class Undo>
std::invoke_result_t<Body&> on_failure(Body&& body, Undo&& undo) {
    py::object failure;
    try {
        return body();
    } catch (...) {
        failure = detail::exception_in_flight();
    }
    detail::cleanup_after(std::move(failure), undo);
}

}  // namespace loom
