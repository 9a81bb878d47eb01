#pragma once

#include "loom/coro.hpp"
#include "loom/generator.hpp"

namespace py = pybind11;

// Coroutines measured by benchmarks/bench_coroutines.py.
void define_bench_cases(py::module_& m);
