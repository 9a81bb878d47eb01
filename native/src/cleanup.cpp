// The clean-up stack: undo registered where a resource is acquired, run last first.
#include "loom/cleanup.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "loom/outcome.hpp"
#include "loom/state.hpp"
#include "loom/tasks.hpp"

namespace loom {
namespace {

// Logs through the module's logger.warning, with the resource shown by %r.
void log_cleanup_failure(const Scope& g, const Outcome& failure, py::handle resource) {
    failure.log(g["logger"].attr("warning"), "Clean-up of %r failed", resource);
}

}  // namespace

// A stack can only be built while its owning State is being constructed. It registers itself in
// the owner's stacks_, and its index there is what place() returns.
CleanupStack::CleanupStack() : owner_(detail::state_under_construction()) {
    if (owner_ == nullptr) {
        throw std::logic_error("loom::CleanupStack is a member of a State made by make_state");
    }
    owner_->stacks_.push_back(this);
}

// Entries are undone in reverse order of push.
void CleanupStack::push(py::object resource, Undo undo) {
    entries_.push_back(Entry{std::move(resource), undo});
}

CleanupStack::Entry CleanupStack::pop() {
    Entry entry = std::move(entries_.back());
    entries_.pop_back();
    return entry;
}

// Runs the synchronous part and reports whether an awaitable part must still run. With no at_once,
// the then part runs if present. If at_once raises, the failure is logged and then is skipped.
// Otherwise then runs only when at_once's result converts to True.
bool CleanupStack::end_at_once(const Entry& entry) {
    if (entry.undo.at_once == nullptr) {
        return entry.undo.then != nullptr;
    }
    Outcome ended =
        try_call([&] { return py::bool_(entry.undo.at_once(owner_->g, entry.resource)); });
    if (ended.failed()) {
        log_failure(ended, entry.resource);
        return false;
    }
    return entry.undo.then != nullptr && ended.value().ptr() == Py_True;
}

void CleanupStack::log_failure(const Outcome& failure, const py::object& resource) const {
    log_cleanup_failure(owner_->g, failure, resource);
}

int CleanupStack::traverse(visitproc visit, void* arg) const {
    for (const Entry& entry : entries_) {
        Py_VISIT(entry.resource.ptr());
    }
    return 0;
}

// The entries leave entries_ before their references drop at the end of the function. Python code
// run by a drop therefore sees an empty stack.
void CleanupStack::clear() noexcept {
    auto dropped = std::move(entries_);
    entries_.clear();
}

// The stack's index among its owner's stacks, so coroutines can find it again from the box.
std::size_t CleanupStack::place() const noexcept {
    const std::vector<CleanupStack*>& stacks = owner_->stacks_;
    return static_cast<std::size_t>(std::find(stacks.begin(), stacks.end(), this) - stacks.begin());
}

CleanupStack& CleanupStack::in(py::handle box, std::size_t place) noexcept {
    return *detail::state_in_box(box.ptr())->stacks_[place];
}

Coro CleanupStack::guard(Coro body) {
    return run_guarded(py::reinterpret_borrow<py::object>(owner_->box()), place(), std::move(body));
}

Coro CleanupStack::unwind() {
    return run_unwind(py::reinterpret_borrow<py::object>(owner_->box()), place());
}

// Returns the body's result when it succeeds. For an Exception subclass, the original error is
// captured, the stack is unwound with awaits, and the error is re-raised. co_await cannot appear
// inside a handler, so the unwinding follows the catch.
Coro CleanupStack::run_guarded(py::object box, std::size_t place, Coro body) {
    Local<> failure;  // seen by the garbage collector while the unwinding awaits
    try {
        py::object result = co_await std::move(body);
        co_return result;
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) {
            // Cancelled, or the frame is being closed: nothing may be awaited now.
            in(box, place).unwind_at_once();
            throw;
        }
        failure = detail::exception_in_flight();
    }
    co_await in(box, place).unwind();
    detail::raise(std::move(failure));
}

// Pops entries one at a time, running each at_once part and then awaiting its then part. A failed
// undo is logged and the unwinding goes on to the next entry.
Coro CleanupStack::run_unwind(py::object box, std::size_t place) {
    CleanupStack& stack = in(box, place);
    while (!stack.entries_.empty()) {
        Entry entry = stack.pop();
        if (!stack.end_at_once(entry)) {
            continue;
        }
        // Off the stack, the resource is this frame's to keep visible while its undo awaits.
        Local resource = std::move(entry.resource);
        try {
            Outcome waited = co_await try_await(entry.undo.then(stack.owner_->g, resource));
            if (waited.failed()) {
                stack.log_failure(waited, resource);
            }
        } catch (py::error_already_set&) {
            // The unwinding itself was interrupted: what it has not reached ends at once.
            stack.unwind_at_once();
            throw;
        }
    }
    co_return py::none();
}

// Awaits the collected then parts in the order they were popped, last pushed first. Each failure
// is logged without stopping the rest.
Coro CleanupStack::await_remaining(Scope g, py::list resources, std::vector<Then> parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        Local resource = resources[i];
        Outcome waited = co_await try_await(parts[i](g, resource));
        if (waited.failed()) {
            log_cleanup_failure(g, waited, resource);
        }
    }
    co_return py::none();
}

// Drains the whole stack synchronously, running every at_once part now. The awaitable parts left
// over are handed to a spawned task, "_finish_cleanup", which awaits them later.
void CleanupStack::unwind_at_once() {
    py::list resources;
    std::vector<Then> parts;
    while (!entries_.empty()) {
        Entry entry = pop();
        if (end_at_once(entry)) {
            resources.append(entry.resource);
            parts.push_back(entry.undo.then);
        }
    }
    if (parts.empty()) {
        return;
    }
    const Scope& g = owner_->g;
    // If spawning fails, the whole resource list is logged with the failure.
    Outcome spawned = try_call([&] {
        return spawn(g, await_remaining(g, resources, std::move(parts)), "_finish_cleanup");
    });
    if (spawned.failed()) {
        // No loop to run it on (the frame is being closed): the at-once parts above already ran.
        log_failure(spawned, resources);
    }
}

}  // namespace loom
