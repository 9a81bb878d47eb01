// Cases for benchmarks/bench_coroutines.py: loops inside one coroutine, so the numbers are the
// cost of an await rather than of driving the outer coroutine.
#include "cases.hpp"

namespace {

using loom::Coro;

Coro leaf() {
    co_return py::none();
}

// n times: await a C++ coroutine that returns at once.
Coro await_cpp_loop(long n) {
    for (long i = 0; i < n; ++i) {
        py::object result = co_await leaf();
    }
    co_return py::none();
}

// n times: await what factory() returns (a Python coroutine, a done future, ...).
Coro await_python_loop(py::object factory, long n) {
    for (long i = 0; i < n; ++i) {
        py::object result = co_await factory();
    }
    co_return py::none();
}

}  // namespace

void define_bench_cases(py::module_& m) {
    m.def("await_cpp_loop",
          [](long n) { return await_cpp_loop(n).into_python("await_cpp_loop", "await_cpp_loop"); });
    m.def("await_python_loop", [](py::object factory, long n) {
        return await_python_loop(std::move(factory), n)
            .into_python("await_python_loop", "await_python_loop");
    });
}
