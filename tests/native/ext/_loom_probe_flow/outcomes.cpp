// Exception-only outcomes, logging a handled error, background tasks.
#include <stdexcept>

#include "loom/loom.hpp"

namespace flow {
namespace py = pybind11;
using namespace pybind11::literals;
namespace {

py::object as_tuple(const loom::Outcome& outcome) {
    if (outcome.failed()) {
        return py::make_tuple("failed", outcome.error());
    }
    return py::make_tuple("ok", outcome.value());
}

py::object attempt_call(py::object fn) {
    return as_tuple(loom::try_call([&] { return fn(); }));
}
LOOM_DEF("attempt_call", attempt_call, .params = {loom::arg("fn")});

py::object attempt_cpp(py::object message) {
    return as_tuple(loom::try_call([&]() -> py::object {
        throw std::invalid_argument(py::str(message).cast<std::string>());
    }));
}
LOOM_DEF("attempt_cpp", attempt_cpp, .params = {loom::arg("message")});

loom::Coro attempt_await(py::object awaitable) {
    loom::Outcome awaited = co_await loom::try_await(awaitable);
    co_return as_tuple(awaited);
}
LOOM_DEF("attempt_await", attempt_await, .params = {loom::arg("awaitable")});

// The awaitable is made inside the `try`: an error making it is caught too.
loom::Coro attempt_await_call(py::object fn) {
    loom::Outcome awaited = co_await loom::try_await([&] { return fn(); });
    co_return as_tuple(awaited);
}
LOOM_DEF("attempt_await_call", attempt_await_call, .params = {loom::arg("fn")});

// The same, running `cleanup()` before an interruption goes on.
loom::Coro attempt_or_clean_up(py::object fn, py::object cleanup) {
    loom::Outcome awaited =
        co_await loom::try_await([&] { return fn(); }).on_interruption([&] { cleanup(); });
    co_return as_tuple(awaited);
}
LOOM_DEF("attempt_or_clean_up", attempt_or_clean_up,
         .params = {loom::arg("fn"), loom::arg("cleanup")});

py::object log_failure(loom::Scope g, py::object fn) {
    loom::Outcome called = loom::try_call([&] { return fn(); });
    if (called.failed()) {
        called.log(g["logger"].attr("warning"), "call failed: %s", "probe",
                   "extra"_a = py::dict("where"_a = "flow"));
        // Raised while handling: gets the failure as its __context__, as in an except block.
        auto handling = called.handling();
        loom::raise(g["RuntimeError"]("after the failure"));
    }
    return called.value();
}
LOOM_DEF("log_failure", log_failure, .params = {loom::arg("fn")});

// A failure dropped on purpose: said at debug, and the call goes on.
py::object drop_failure(py::object fn, py::object step) {
    loom::try_call([&] { return fn(); }).drop("%s failed; going on", step);
    return py::str("went on");
}
LOOM_DEF("drop_failure", drop_failure, .params = {loom::arg("fn"), loom::arg("step")});

py::object spawn_it(loom::Scope g, py::object awaitable) {
    return loom::spawn(g, awaitable);
}
LOOM_DEF("spawn_it", spawn_it, .params = {loom::arg("awaitable")});

loom::Coro gather_all(loom::Scope g, py::tuple awaitables) {
    py::object results = co_await loom::gather_or_cancel(g, py::list(awaitables));
    co_return results;
}
LOOM_DEF("gather_all", gather_all, .params = {loom::star_args("awaitables")});

}  // namespace
}  // namespace flow
