// The command daemon's handler of `browser open`. Each source file registers its definitions
// beside their implementations; module.cpp places them in the module's order.
#pragma once

#include <cstddef>
#include <utility>

#include "loom/loom.hpp"

namespace portal {
namespace py = pybind11;
using namespace pybind11::literals;

// Raises NotImplementedError naming the running function: the stand-in body of a function whose
// declaration is final but whose work is not written yet.
[[noreturn]] void not_built(const loom::Scope& g);

// `value == BrowserType.STEALTH.value`, the type read at the moment of use.
bool is_stealth_value(const loom::Scope& g, const py::object& value);

namespace detail {
template <std::size_t>
using Param = py::object;

template <class Indices>
struct NotBuilt;

template <std::size_t... I>
struct NotBuilt<std::index_sequence<I...>> {
    static py::object call(loom::Scope g, Param<I>...) { not_built(g); }
    static loom::Coro await(loom::Scope g, Param<I>...) {
        not_built(g);
        co_return py::none();
    }
};
}  // namespace detail

// The stand-in bodies for a function and a coroutine function of `arity` parameters.
template <std::size_t arity>
inline constexpr auto not_built_body = &detail::NotBuilt<std::make_index_sequence<arity>>::call;
template <std::size_t arity>
inline constexpr auto not_built_coroutine =
    &detail::NotBuilt<std::make_index_sequence<arity>>::await;

}  // namespace portal
