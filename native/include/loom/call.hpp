// `await f(args)` and `await obj.name(args)` in a coroutine:
//
//     py::object answer = co_await loom::call_method(self, "_get", path, "params"_a = params);
//     co_await loom::call_method(g["asyncio"], "sleep", delay);
//     py::object result = co_await loom::call(g["_open_browser_locked"], params);
//
// The temporaries of a co_await statement live until it ends, across the suspension, where the
// garbage collector cannot see them: in `co_await self.attr("_get")(path)` the attribute's
// cache keeps the bound method (and so `self`) alive, and an abandoned task that `self` refers
// back to is never collected. loom::call takes the callable and its arguments out of the
// statement's temporaries, makes the call at once and keeps nothing but the awaitable it
// returned, which the awaiting frame shows to the garbage collector. A coroutine therefore
// awaits only these, a loom::Coro, try_await(...), or a named Local or parameter:
// `co_await <py::object expression>` does not compile.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

#include "loom/global.hpp"

namespace loom {
namespace py = pybind11;

namespace detail {

// getattr(owner, text): a new reference, nullptr with an error set.
PyObject* method_of(PyObject* owner, const char* text);

// The awaitable a call returned, owned until the awaiting frame takes it.
struct Called {
    py::object awaitable;
};

template <class T>
inline constexpr bool is_accessor = false;
template <class Policy>
inline constexpr bool is_accessor<py::detail::accessor<Policy>> = true;

// A C++ value the call converts as pybind11's call would: converted first, a call of Python
// objects only goes straight through vectorcall.
template <class T>
inline constexpr bool converted_first =
    std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, const char*> ||
    (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

// An argument as the call gets it, owning nothing the caller's temporary keeps: a temporary
// Python object is moved out, an attribute or item is read through a copy of its accessor (whose
// cache stays empty), a keyword's value is moved out, a number or a string is converted; anything
// else is passed as it is.
template <class A>
decltype(auto) take(A&& arg) {
    using T = std::remove_cvref_t<A>;
    if constexpr (converted_first<T>) {
        return py::cast(std::forward<A>(arg));
    } else if constexpr (is_accessor<T>) {
        T reading = arg;
        return py::object(reading);
    } else if constexpr (std::is_base_of_v<py::object, T> && !std::is_lvalue_reference_v<A>) {
        return py::object(std::move(arg));
    } else if constexpr (std::is_same_v<T, py::arg_v> && !std::is_lvalue_reference_v<A>) {
        return py::arg_v(std::move(arg));
    } else {
        return std::forward<A>(arg);
    }
}

// Inline: a call through a copy of its parameters would move each and destroy the husks.
template <class... A>
[[gnu::always_inline]] inline Called invoke(py::object callee, A&&... args) {
    return Called{Global(std::move(callee))(std::forward<A>(args)...)};
}

}  // namespace detail

// `await fn(args...)`: fn and the arguments as a Python call takes them (Python objects, C++
// values, "name"_a = value keywords, *args, **kwargs).
template <class F, class... A>
detail::Called call(F&& fn, A&&... args) {
    return detail::invoke(detail::take(std::forward<F>(fn)),
                          detail::take(std::forward<A>(args))...);
}

// `await obj.name(args...)`. A name given as a string literal is interned once, and a module's
// function (`asyncio.sleep`) is read again only once the module's dict has changed.
template <class O, class... A>
detail::Called call_method(O&& obj, const char* name, A&&... args) {
    py::object owner = detail::take(std::forward<O>(obj));
    py::object method = py::reinterpret_steal<py::object>(detail::method_of(owner.ptr(), name));
    if (!method) {
        throw py::error_already_set();
    }
    owner = py::object();
    return detail::invoke(std::move(method), detail::take(std::forward<A>(args))...);
}

}  // namespace loom
