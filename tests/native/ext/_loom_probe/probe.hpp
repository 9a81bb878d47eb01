// Parts of the _loom_probe module body kept in their own files.
#pragma once

#include "loom/loom.hpp"

namespace probe {
namespace py = pybind11;

void define_errors(loom::Module& m);
void define_classes(loom::Module& m);

}  // namespace probe
