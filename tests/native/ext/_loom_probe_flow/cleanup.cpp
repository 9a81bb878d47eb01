// State objects and the clean-up stack: a recorded launch whose resources are undone.
#include "loom/loom.hpp"

namespace flow {
namespace py = pybind11;
namespace {

// One run: `log` collects what the undo parts did; `gate` is awaited by each awaited part.
struct Run : loom::State {
    Run(loom::Scope g, py::object events, py::object held) : State(std::move(g)) {
        log = events;
        keep = held;
    }
    loom::Ref log;
    loom::Ref keep;  // anything the test wants the state to hold (a cycle back to the task)
    loom::CleanupStack undo;
};

// Resources are (log, name, gate): the at-once part records "stop <name>", the awaited part
// awaits the gate (when one is given) and records "waited <name>".
bool stop(const loom::Scope&, const py::object& resource) {
    py::tuple r = resource;
    if (py::str(r[1]).equal(py::str("broken"))) {
        throw py::value_error("cannot stop broken");
    }
    r[0].attr("append")(py::str("stop ") + py::str(r[1]));
    return true;
}

loom::Coro wait_stopped(loom::Scope, py::object resource) {
    py::tuple r = resource;
    if (!r[2].is_none()) {
        loom::Local waiting = r[2];
        co_await waiting;
    }
    r[0].attr("append")(py::str("waited ") + py::str(r[1]));
    co_return py::none();
}

loom::Coro acquire_all(loom::StateRef<Run> run, py::object names, py::object gate,
                       py::object body) {
    for (py::handle name : names) {
        run->undo.push(py::make_tuple(run->log, name, gate),
                       {.at_once = stop, .then = wait_stopped});
    }
    py::object result = co_await body;
    co_return result;
}

// Acquires `names` in order, then awaits `body`: its result is returned with the stack kept,
// an Exception unwinds (awaiting) and a cancellation undoes at once. With `unwind_on` equal to
// the result, the stack is unwound after a returned value too.
loom::Coro run_launch(loom::StateRef<Run> run, py::object names, py::object gate, py::object body,
                      py::object unwind_on) {
    py::object result = co_await run->undo.guard(acquire_all(run, names, gate, body));
    if (result.equal(unwind_on)) {
        co_await run->undo.unwind();
    }
    co_return result;
}

// The state is made where the function is called and handed to the coroutine as a parameter,
// which the garbage collector sees (a local would hide it).
loom::Coro launch(loom::Scope g, py::object log, py::object names, py::object gate, py::object body,
                  py::object unwind_on) {
    return run_launch(loom::make_state<Run>(g, log, py::none()), names, gate, body, unwind_on);
}
LOOM_DEF("launch", launch,
         .params = {loom::arg("log"), loom::arg("names"), loom::arg("gate"), loom::arg("body"),
                    loom::arg("unwind_on", py::none())});

// A task suspended while its state holds `held`: the garbage collector must see through it.
loom::Coro hold(loom::StateRef<Run> run, py::object fut) {
    co_await fut;
    co_return run->keep;
}

loom::Coro hold_in_state(loom::Scope g, py::object held, py::object fut) {
    return hold(loom::make_state<Run>(g, py::list(), held), fut);
}
LOOM_DEF("hold_in_state", hold_in_state, .params = {loom::arg("held"), loom::arg("fut")});

// `async with cm: await fut`.
loom::Coro inside_async_with(py::object cm, py::object fut) {
    py::object result = co_await loom::async_with(cm, [&](py::object) { return fut; });
    co_return result;
}
LOOM_DEF("inside_async_with", inside_async_with, .params = {loom::arg("cm"), loom::arg("fut")});

}  // namespace
}  // namespace flow
