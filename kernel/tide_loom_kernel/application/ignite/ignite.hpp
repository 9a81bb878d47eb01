// The kernel's browser start service. Each source file registers its definitions beside their
// implementations; module.cpp places them in the module's order.
#pragma once

#include "loom/loom.hpp"

namespace ignite {
namespace py = pybind11;
using namespace pybind11::literals;

// The class every method here belongs to.
inline constexpr const char* kService = "IgniteService";

}  // namespace ignite
