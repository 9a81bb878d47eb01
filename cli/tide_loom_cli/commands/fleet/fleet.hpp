// The command line's browser command group. Each source file registers its definitions beside
// their implementations; module.cpp places them in the module's order.
#pragma once

#include <cstddef>
#include <utility>

#include "loom/loom.hpp"

namespace fleet {
namespace py = pybind11;
using namespace pybind11::literals;

// Raises NotImplementedError naming the running function: the stand-in body of a function whose
// declaration is final but whose work is not written yet.
[[noreturn]] void not_built(const loom::Scope& g);

// Whether `browser_id` can serve as one path component (not empty, ".", "..", no separator or
// NUL); the require form raises RegistryInvalidParamError instead of answering false.
bool is_plain_browser_id(const loom::Scope& g, py::handle browser_id);
void require_plain_browser_id(const loom::Scope& g, py::handle browser_id);

namespace detail {
template <std::size_t>
using Param = py::object;

template <class Indices>
struct NotBuilt;

template <std::size_t... I>
struct NotBuilt<std::index_sequence<I...>> {
    static py::object call(loom::Scope g, Param<I>...) { not_built(g); }
};
}  // namespace detail

// The stand-in body for a function of `arity` parameters.
template <std::size_t arity>
inline constexpr auto not_built_body = &detail::NotBuilt<std::make_index_sequence<arity>>::call;

}  // namespace fleet
