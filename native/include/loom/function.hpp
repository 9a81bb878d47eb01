// Functions that look like Python functions. One callable type serves every module function,
// method and inner closure: it binds arguments like CPython (same TypeError texts), carries the
// attributes inspect, typing and Typer read (__signature__, text __annotations__, __defaults__,
// __globals__, ...), binds as a method, and adds a traceback entry naming the module's source
// file when an exception leaves it.
//
//     static py::object fail(loom::Scope g, py::object code, py::object message,
//                            py::object retryable) { ... }
//     m.def({.name = "_fail",
//            .params = {loom::arg("code").ann("ErrorCode"), loom::arg("message").ann("str"),
//                       loom::kw("retryable", py::bool_(false)).ann("bool")},
//            .returns = "OperationResult"},
//           fail);
//
// The implementation is a plain function pointer: an optional leading loom::Scope, then one
// parameter per declared parameter in declaration order (py::object; py::tuple for *args and
// py::dict for **kwargs may be used), returning py::object, void (None), loom::Coro (a coroutine
// function) or loom::Gen (a generator function). A declaration whose parameter count does not
// match its implementation fails the module import with TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <source_location>
#include <type_traits>
#include <utility>
#include <vector>

#include "loom/coro.hpp"
#include "loom/scope.hpp"

namespace loom {
namespace py = pybind11;

struct Param {
    enum class Kind : unsigned char { positional, keyword_only, var_positional, var_keyword };

    const char* name = nullptr;
    Kind kind = Kind::positional;
    py::object default_value{};  // null: no default
    const char* annotation = nullptr;

    // Text annotation, kept exactly as written ("OperationResult[IgniteData]").
    Param ann(const char* text) && {
        annotation = text;
        return std::move(*this);
    }
    Param ann(const char* text) const& {
        Param annotated = *this;
        annotated.annotation = text;
        return annotated;
    }
};

// `name` (positional or keyword), optionally with a default evaluated once at definition.
inline Param arg(const char* name) {
    return Param{name, Param::Kind::positional, {}, nullptr};
}
inline Param arg(const char* name, py::object default_value) {
    return Param{name, Param::Kind::positional, std::move(default_value), nullptr};
}
// Keyword-only `name` (after `*` or `*args`).
inline Param kw(const char* name) {
    return Param{name, Param::Kind::keyword_only, {}, nullptr};
}
inline Param kw(const char* name, py::object default_value) {
    return Param{name, Param::Kind::keyword_only, std::move(default_value), nullptr};
}
// `*name` and `**name`.
inline Param star_args(const char* name) {
    return Param{name, Param::Kind::var_positional, {}, nullptr};
}
inline Param star_kwargs(const char* name) {
    return Param{name, Param::Kind::var_keyword, {}, nullptr};
}

// A function's declaration: what `def name(params) -> returns:` fixes.
struct FunctionDecl {
    const char* name = nullptr;
    std::vector<Param> params{};
    const char* returns = nullptr;  // text return annotation
    const char* doc = nullptr;
    // Line shown in traceback entries: where the declaration is written.
    std::source_location where = std::source_location::current();
};

namespace detail {

using RawImpl = void (*)();
// `owned`: the arguments are new references the call takes over (a bound call's); else the
// caller's own, borrowed (a plain positional call's).
using Invoker = PyObject* (*)(PyObject* fn, RawImpl impl, PyObject* const* args, bool owned);

enum class ArgType : unsigned char { object, tuple, dict };
enum class Returns : unsigned char { value, coroutine, generator };

struct ImplInfo {
    RawImpl impl;
    Invoker invoke;
    const ArgType* arg_types;
    std::size_t arity;
    Returns returns;
};

struct ScopeAccess {
    static Scope make(PyObject* fn) noexcept {
        return Scope(py::reinterpret_steal<py::object>(Py_NewRef(fn)));  // fn is never null
    }
};

// Sets the Python error for the exception being handled (pybind11's translation for C++
// exceptions), adds the function's traceback entry and returns nullptr. Call inside a catch.
PyObject* raise_current(PyObject* fn) noexcept;

inline PyObject* into_python(PyObject*, py::object&& result) noexcept {
    if (!result) {
        return Py_NewRef(Py_None);
    }
    return result.release().ptr();
}
PyObject* into_python(PyObject* fn, Gen&& body);

// A loom function's call hands its coroutine's frame over as a bare handle, so that making the
// coroutine object is the call's last step (a tail call).
struct CoroAccess {
    static Coro::handle_type release(Coro&& body) noexcept {
        return std::exchange(body.handle_, {});
    }
    static Coro adopt(Coro::handle_type frame) noexcept { return Coro(frame); }
};
// The coroutine object of a call of loom function `fn`, or nullptr with the Python error set.
PyObject* into_python(PyObject* fn, Coro::handle_type frame) noexcept;

template <class T>
constexpr ArgType arg_type() {
    static_assert(std::is_same_v<T, py::object> || std::is_same_v<T, py::tuple> ||
                      std::is_same_v<T, py::dict>,
                  "parameters of a loom function are py::object (py::tuple for *args, "
                  "py::dict for **kwargs), taken by value");
    if constexpr (std::is_same_v<T, py::tuple>) {
        return ArgType::tuple;
    } else if constexpr (std::is_same_v<T, py::dict>) {
        return ArgType::dict;
    } else {
        return ArgType::object;
    }
}

template <class... P>
inline constexpr ArgType arg_types[sizeof...(P) + 1] = {arg_type<P>()..., ArgType::object};

template <class R>
constexpr Returns returns_of() {
    if constexpr (std::is_same_v<R, Coro>) {
        return Returns::coroutine;
    } else if constexpr (std::is_same_v<R, Gen>) {
        return Returns::generator;
    } else {
        static_assert(std::is_void_v<R> || std::is_base_of_v<py::object, R>,
                      "a loom function returns py::object, void, loom::Coro or loom::Gen");
        return Returns::value;
    }
}

// A parameter's own reference to an argument (never null): taken over, or a new one.
template <class P>
P bound_arg(PyObject* value, bool owned) noexcept {
    return py::reinterpret_steal<P>(owned ? value : Py_NewRef(value));
}

// Calls the implementation with the arguments: a plain positional call passes the caller's own,
// a bound call the references it made.
template <class R, bool WithScope, class... P>
struct Call {
    template <std::size_t... I>
    static PyObject* run(PyObject* fn, RawImpl raw, [[maybe_unused]] PyObject* const* args,
                         [[maybe_unused]] bool owned, std::index_sequence<I...>) noexcept {
        [[maybe_unused]] Coro::handle_type frame;
        try {
            if constexpr (WithScope) {
                auto impl = reinterpret_cast<R (*)(Scope, P...)>(raw);
                if constexpr (std::is_void_v<R>) {
                    impl(ScopeAccess::make(fn), bound_arg<P>(args[I], owned)...);
                    return Py_NewRef(Py_None);
                } else if constexpr (std::is_same_v<R, Coro>) {
                    frame = CoroAccess::release(
                        impl(ScopeAccess::make(fn), bound_arg<P>(args[I], owned)...));
                } else {
                    return into_python(
                        fn, impl(ScopeAccess::make(fn), bound_arg<P>(args[I], owned)...));
                }
            } else {
                auto impl = reinterpret_cast<R (*)(P...)>(raw);
                if constexpr (std::is_void_v<R>) {
                    impl(bound_arg<P>(args[I], owned)...);
                    return Py_NewRef(Py_None);
                } else if constexpr (std::is_same_v<R, Coro>) {
                    frame = CoroAccess::release(impl(bound_arg<P>(args[I], owned)...));
                } else {
                    return into_python(fn, impl(bound_arg<P>(args[I], owned)...));
                }
            }
        } catch (...) {
            // Function boundary: every C++ exception becomes the Python error here.
            return raise_current(fn);
        }
        if constexpr (std::is_same_v<R, Coro>) {
            return into_python(fn, frame);
        } else {
            return nullptr;  // not reached
        }
    }

    static PyObject* invoke(PyObject* fn, RawImpl raw, PyObject* const* args, bool owned) noexcept {
        return run(fn, raw, args, owned, std::index_sequence_for<P...>{});
    }
};

template <class R, class... A>
struct Describe {
    using call = Call<R, false, A...>;
    static constexpr std::size_t arity = sizeof...(A);
    static constexpr const ArgType* types = arg_types<A...>;
};

template <class R, class... P>
struct Describe<R, Scope, P...> {
    using call = Call<R, true, P...>;
    static constexpr std::size_t arity = sizeof...(P);
    static constexpr const ArgType* types = arg_types<P...>;
};

template <class R, class... A>
ImplInfo describe(R (*impl)(A...)) {
    using D = Describe<R, A...>;
    return ImplInfo{reinterpret_cast<RawImpl>(impl), &D::call::invoke, D::types, D::arity,
                    returns_of<R>()};
}

// A function defined in `scope` (module body or enclosing function). `qualname` overrides the
// one derived from the scope (methods pass "Class.name").
py::object make_function(const Scope& scope, const FunctionDecl& decl, const ImplInfo& impl,
                         py::handle qualname = {});
py::object make_closure(const Scope& scope, const FunctionDecl& decl, const ImplInfo& impl,
                        std::initializer_list<py::handle> captures);

}  // namespace detail

template <class Impl>
py::object Scope::closure(const FunctionDecl& decl, Impl impl,
                          std::initializer_list<py::handle> captures) const {
    return detail::make_closure(*this, decl, detail::describe(impl), captures);
}

// Makes a function in `scope` without binding it anywhere.
template <class Impl>
py::object function(const Scope& scope, const FunctionDecl& decl, Impl impl) {
    return detail::make_function(scope, decl, detail::describe(impl));
}

}  // namespace loom
