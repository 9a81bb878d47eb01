// Cases for benchmarks/bench_coroutines.py.
#include "cases.hpp"

namespace {

using loom::Coro;

// `depth` C++ coroutines awaiting each other; the innermost returns at once.
Coro nest(long depth) {
    if (depth == 0) {
        co_return py::none();
    }
    py::object result = co_await nest(depth - 1);
    co_return result;
}

// n times: await what factory() returns (a Python coroutine, a done future, ...).
Coro await_python_loop(py::object factory, long n) {
    for (long i = 0; i < n; ++i) {
        py::object result = co_await loom::call(factory);
    }
    co_return py::none();
}

// n times: `await asyncio.sleep(0)`, as module code writes it.
Coro sleep_loop(py::object asyncio, long n) {
    for (long i = 0; i < n; ++i) {
        co_await loom::call_method(asyncio, "sleep", 0);
    }
    co_return py::none();
}

}  // namespace

void define_bench_cases(py::module_& m) {
    m.def("nest", [](long depth) { return nest(depth).into_python("nest", "nest"); });
    m.def("await_python_loop", [](py::object factory, long n) {
        return await_python_loop(std::move(factory), n)
            .into_python("await_python_loop", "await_python_loop");
    });
    m.def("sleep_loop", [](py::object asyncio, long n) {
        return sleep_loop(std::move(asyncio), n).into_python("sleep_loop", "sleep_loop");
    });
}
