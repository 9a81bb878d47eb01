// A clean-up stack owned by a coroutine's State, in the spirit of contextlib.AsyncExitStack: a
// resource registers its undo where it is acquired, and a failure unwinds the stack, last
// acquired first. An undo has a part that runs at once (kill a process, drop an entry) and a
// part to await (wait for the exit, close a listener):
//
//     bool kill(const loom::Scope& g, const py::object& process);     // true: await `then` too
//     loom::Coro wait_for_exit(loom::Scope g, py::object process);
//
//     py::object process = co_await launcher.attr("launch")(...);
//     f->undo.push(process, {.at_once = kill, .then = wait_for_exit});
//
//     py::object result = co_await f->undo.guard(run_steps(f));   // see guard()
//     if (failed(result)) co_await f->undo.unwind();
//
// Undoing an entry takes it off the stack, so nothing is undone twice. An Exception out of an
// undo part is logged on the module's `logger` (WARNING, with its traceback) and the unwinding
// goes on. When the unwinding is itself cancelled or fails, what it has not reached is undone at
// once, as on cancellation.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "loom/coro.hpp"
#include "loom/scope.hpp"

namespace loom {
namespace py = pybind11;

class State;

class CleanupStack {
  public:
    // Ends the resource without awaiting; true when `then` still has to be awaited for it.
    using AtOnce = bool (*)(const Scope& g, const py::object& resource);
    // The awaited part.
    using Then = Coro (*)(Scope g, py::object resource);
    struct Undo {
        AtOnce at_once = nullptr;
        Then then = nullptr;
    };

    // A member of a loom::State (registers with the state make_state is constructing).
    CleanupStack();
    CleanupStack(const CleanupStack&) = delete;
    CleanupStack& operator=(const CleanupStack&) = delete;

    void push(py::object resource, Undo undo);
    bool empty() const noexcept { return entries_.empty(); }

    // Awaits `body`. A BaseException out of it (cancellation, the frame being closed) undoes
    // everything at once (unwind_at_once) before it goes on; an Exception unwinds (awaiting)
    // before it goes on; a returned value is returned and the stack kept.
    Coro guard(Coro body);

    // Undoes every entry, last first: its at-once part, then its awaited part.
    Coro unwind();

    // For a frame that may not await (cancelled or closing): every at-once part now, the awaited
    // parts in one background task (loom::spawn). Awaits nothing.
    void unwind_at_once();

  private:
    friend class State;
    struct Entry {
        py::object resource;
        Undo undo;
    };

    Entry pop();
    // Runs the at-once part; true when the awaited part is still to be awaited.
    bool end_at_once(const Entry& entry);
    void log_failure(const Outcome& failure, const py::object& resource) const;

    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept;

    // A coroutine holds the state's box and finds the stack in it by its place among the
    // state's stacks: the box keeps the stack alive for as long as the frame runs.
    std::size_t place() const noexcept;
    static CleanupStack& in(py::handle box, std::size_t place) noexcept;
    static Coro run_guarded(py::object box, std::size_t place, Coro body);
    static Coro run_unwind(py::object box, std::size_t place);
    static Coro await_remaining(Scope g, py::list resources, std::vector<Then> parts);

    State* owner_;
    std::vector<Entry> entries_;
};

}  // namespace loom
