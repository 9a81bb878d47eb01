// C++20 coroutines that asyncio drives as if they were native coroutines.
//
//   loom::Coro fetch(py::object session, py::str url) {
//       py::object response = co_await loom::call_method(session, "get", url);
//       co_return response;
//   }
//   ... fetch(s, u).into_python("fetch", "Client.fetch")   // a Python coroutine object
//
// The call does not run the body: it starts on the first send(), as in Python. An error leaving
// a coroutine adds its traceback entry (C++ function, line of the co_await it came through or of
// the loom::raise that raised it), as a Python frame adds its own; so does one thrown in before
// the first step. An error from a plain call (a pybind11 call or cast) carries no line of its
// own: its entry shows the last co_await passed, or before the first one the line GCC gives the
// compiler's own calls in a coroutine, its closing brace (loom::raise records its own line).
// cr_await answers the next level of a chain of C++ coroutines (an object made on demand) and
// cr_frame one frame-like object whose f_lineno is the current co_await's line (f_lasti -1, and
// a types.FrameType to isinstance, so inspect.getframeinfo and getouterframes read it).
// A chain of C++ coroutines runs on a flat C stack: each child, and each Python awaitable's
// first step, starts from the loop driving the chain. A Python level of a chain runs on top of
// the C stack of the levels that await it (the interpreter's own coroutines do not): past the
// stack actually left, a step raises RecursionError.
//
// Inside a Coro body:
//   py::object r = co_await obj;            a named Python awaitable (a Local, a parameter),
//                                           awaited like `yield from obj.__await__()`; its
//                                           exception is thrown here as py::error_already_set
//   py::object r = co_await loom::call_method(obj, "name", args...);   `await obj.name(args)`,
//   py::object r = co_await loom::call(fn, args...);                   `await fn(args)`: nothing
//                                           of the statement's temporaries kept (loom/call.hpp)
//   py::object r = co_await other(...);     another loom::Coro, resumed directly (no Python object)
//   co_return value;                        py::object or anything pybind11 can cast; every path
//                                           must end in co_return (falling off the end is UB)
//
// Rules for code written on it:
//   - No co_await inside a catch handler. Save the error (std::current_exception()), leave the
//     handler, await the clean-up, then rethrow. loom::async_with is written that way.
//   - Catch the Exception family only: CancelledError and GeneratorExit are BaseException and must
//     pass through. py::error_already_set derives from std::exception, so a catch (...) or
//     catch (std::exception&) that does not rethrow swallows cancellation. Test with
//     loom::is_exception(e).
//   - Never hold a GIL release or a C++ lock across a co_await.
//   - Keep co_await a plain statement: `auto r = co_await f(...);` or `r = co_await f(...);`, not
//     inside ?:, braces or argument lists.
//   - Coroutine parameters by value and owning what they hold (the caller's objects may be gone
//     by the time the body runs): a Python object, a number, an enum, std::string, a standard
//     container of such, or an aggregate struct whose fields are all such (loom/owned_values.hpp).
//     A reference, a pointer (const char* included: take std::string), a view, a py::handle, a
//     struct holding one or a class with constructors does not compile. A loom::Local parameter
//     is the frame's own; a loom::Outcome, a const Local or a container of Locals does not
//     compile (its Locals stay with the caller's frame): take the Python values
//     (outcome.value(), a py::list). No capturing lambdas as coroutines, except the
//     body given to async_with, which that coroutine keeps alive for as long as the body runs, and
//     no member coroutines (scripts/check-coroutine-locals refuses both in module code).
//   - The garbage collector sees the py::object parameters (and pybind11 types derived from it),
//     the awaited iterator, the values in flight and every loom::Local (loom::Outcome and
//     loom::StateRef are Locals); it does not see a plain py::object local. A reference cycle
//     running through one is leaked, not collected: a local kept across a co_await is a
//     loom::Local (scripts/check-coroutine-locals refuses the other shape in module code), and
//     an async_with body captures by reference or captures Locals.
#pragma once

#include "loom/call.hpp"
#include "loom/coro_frame.hpp"
#include "loom/generator.hpp"
#include "loom/outcome.hpp"
#include "loom/values.hpp"

#include <concepts>
#include <coroutine>
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace loom {
namespace py = pybind11;

// Creates this module's coroutine and generator types and registers them with
// collections.abc.Coroutine / Generator, and the type of the C++ source paths its code objects
// name (which inspect takes for files without Python source). Runs in module exec; running it
// again (re-import) replaces the types used for new objects, live objects keep theirs.
void init_coroutine_types(py::module_ m);

// True when the error is in the Exception family (not a bare BaseException such as
// CancelledError, GeneratorExit, KeyboardInterrupt or SystemExit).
bool is_exception(const py::error_already_set& e);

namespace detail {
struct CoroAccess;
}  // namespace detail

class Coro {
  public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    Coro(Coro&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Coro& operator=(Coro&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Coro(const Coro&) = delete;
    Coro& operator=(const Coro&) = delete;
    ~Coro() { reset(); }

    // Hands the frame to a new Python coroutine object (name/qualname shown by asyncio and repr).
    // `origin`: the loom function being called, whose traceback entry an error leaving the body
    // gets.
    py::object into_python(py::str name, py::str qualname, py::handle origin = {}) &&;

  private:
    friend struct detail::CoroAccess;
    explicit Coro(handle_type handle) noexcept : handle_(handle) {}
    void reset() noexcept {
        if (handle_) {
            std::exchange(handle_, {}).destroy();
        }
    }

    handle_type handle_;
};

namespace detail {
// Awaiter for `co_await loom::try_await(...)`: resumes with an Outcome instead of throwing.
struct OutcomeAwaiter {
    FramePromise* promise;
    py::object target;
    std::optional<Outcome> early;  // making the awaitable failed already

    std::optional<ChildFrame> child;  // a loom::Coro, run without a Python object

    bool await_ready() noexcept {
        if (early) {
            return true;
        }
        if (child) {
            return promise->begin_child(child->promise());
        }
        bool ready = promise->begin_await(target);
        target = py::object();
        return ready;
    }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    Outcome await_resume() {
        if (early) {
            return std::move(*early);
        }
        try {
            if (child) {
                return Outcome::of(promise->take_child_result(child->promise()));
            }
            return Outcome::of(promise->take_resume());
        } catch (...) {
            return Outcome::caught();
        }
    }
};

// The same, running `cleanup` before an interruption goes on.
template <class Cleanup>
struct InterruptibleAwaiter : OutcomeAwaiter {
    Cleanup cleanup;
    py::object interrupted;  // making the awaitable was interrupted: no suspension follows

    bool await_ready() noexcept { return interrupted || OutcomeAwaiter::await_ready(); }
    Outcome await_resume() {
        if (interrupted) {
            cleanup_after(std::move(interrupted), cleanup);
        }
        try {
            return OutcomeAwaiter::await_resume();
        } catch (...) {
            cleanup_after(exception_in_flight(), cleanup);
        }
    }
};
}  // namespace detail

struct Coro::promise_type : detail::FramePromise {
    template <class... Args>
    [[gnu::always_inline]] explicit promise_type(Args&... args) : detail::FramePromise(args...) {}

    Coro get_return_object(std::source_location where = std::source_location::current()) noexcept {
        handle_type handle = handle_type::from_promise(*this);
        self_ = handle;
        made_at(where);
        return Coro(handle);
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { capture_exception(); }

    template <class T>
    void return_value(T&& value) {
        set_result(detail::to_object(std::forward<T>(value)));
    }

    // A named awaitable: a loom::Local, a parameter, a State member.
    template <class T>
        requires std::is_base_of_v<py::handle, std::remove_cvref_t<T>>
    detail::PyAwaiter await_transform(
        T&& awaitable, std::source_location where = std::source_location::current()) {
        static_assert(
            std::is_lvalue_reference_v<T> || !std::is_base_of_v<py::object, std::remove_cvref_t<T>>,
            "co_await of a Python object made in the statement: the statement's "
            "temporaries (a bound method, arguments) stay alive across the suspension "
            "out of the garbage collector's sight. Await loom::call(f, args...) or "
            "loom::call_method(obj, \"name\", args...), or a named loom::Local.");
        awaiting_at(where);
        return {this, awaitable, py::object()};
    }

    template <class Policy>
    detail::PyAwaiter await_transform(py::detail::accessor<Policy>&&) {
        static_assert(sizeof(Policy) == 0,
                      "co_await of an attribute or item read in the statement: its cache stays "
                      "alive across the suspension out of the garbage collector's sight. Await "
                      "loom::call_method(obj, \"name\", args...), or a named loom::Local.");
        return {this, py::handle(), py::object()};
    }

    detail::CalledAwaiter await_transform(
        detail::Called&& called, std::source_location where = std::source_location::current()) {
        awaiting_at(where);
        if (PyCoro_CheckExact(called.awaitable.ptr())) [[likely]] {
            // Its own iterator, as begin_await would take it: the reference moves over.
            detail::put(delegate_, called.awaitable.release().ptr());
            delegate_started_ = false;
            return {this, false};
        }
        bool ready = begin_await(called.awaitable);
        // The frame's delegate keeps what it needs; a temporary kept alive across the
        // suspension would be a reference the garbage collector cannot see.
        called.awaitable = py::object();
        return {this, ready};
    }

    detail::CoroAwaiter await_transform(
        Coro&& inner, std::source_location where = std::source_location::current()) {
        awaiting_at(where);
        return {this, child_of(std::move(inner))};
    }

    template <class T>
    detail::OutcomeAwaiter await_transform(
        detail::TryAwait<T>&& attempt,
        std::source_location where = std::source_location::current()) {
        awaiting_at(where);
        detail::OutcomeAwaiter awaiter{this, py::object(), std::nullopt, std::nullopt};
        take_attempt(awaiter, attempt.operand);
        return awaiter;
    }

    template <class T, class Cleanup>
    detail::InterruptibleAwaiter<Cleanup> await_transform(
        detail::TryAwait<T, Cleanup>&& attempt,
        std::source_location where = std::source_location::current()) {
        awaiting_at(where);
        detail::InterruptibleAwaiter<Cleanup> awaiter{
            {this, py::object(), std::nullopt, std::nullopt}, std::move(attempt.cleanup), {}};
        try {
            take_attempt(awaiter, attempt.operand);
        } catch (...) {
            // Left for await_resume, so the clean-up runs where the co_await statement is.
            awaiter.interrupted = detail::exception_in_flight();
        }
        return awaiter;
    }

  private:
    // Makes the awaitable (calling a callable operand): an Exception meanwhile is the Outcome.
    template <class T>
    static void take_attempt(detail::OutcomeAwaiter& awaiter, T& operand) {
        if constexpr (std::is_invocable_v<T&> && !std::is_base_of_v<py::handle, T>) {
            try {
                take(awaiter, operand());
            } catch (...) {
                awaiter.early = Outcome::caught();
            }
        } else {
            take(awaiter, std::move(operand));
        }
    }

    static detail::ChildFrame child_of(Coro&& inner) {
        if (!inner.handle_) {
            throw std::logic_error("loom::Coro: the frame was already handed over");
        }
        handle_type handle = std::exchange(inner.handle_, {});
        return {handle, &handle.promise()};
    }
    static void take(detail::OutcomeAwaiter& awaiter, Coro&& inner) {
        awaiter.child.emplace(child_of(std::move(inner)));
    }
    static void take(detail::OutcomeAwaiter& awaiter, detail::Called&& called) {
        awaiter.target = std::move(called.awaitable);
    }
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Coro> &&
                 !std::is_same_v<std::remove_cvref_t<T>, detail::Called>)
    static void take(detail::OutcomeAwaiter& awaiter, T&& operand) {
        awaiter.target = py::object(std::forward<T>(operand));
    }
};

}  // namespace loom

// The declared parameters of every loom::Coro function: Python values are taken by value.
template <class... Params>
struct std::coroutine_traits<loom::Coro, Params...> : loom::detail::OwnedParameters<Params...> {
    using promise_type = loom::Coro::promise_type;
};

namespace loom {
namespace detail {
// Looks up __aenter__/__aexit__ on the type (as `async with` does, with its TypeError texts),
// calls __aenter__ and returns what it returned; `aexit` receives the bound __aexit__.
py::object async_enter(const py::object& cm, py::object& aexit);
// Calls __aexit__ with the exception triple of `failure`, or three Nones.
py::object async_exit(const py::object& aexit, const py::object& failure);

// The body handed to async_with, which its frame keeps for as long as the body runs: what the
// body captures by reference belongs to the frame that awaits async_with, and that frame waits
// for it (check-coroutine-locals refuses a body not awaited where it is made).
template <class Body>
struct AwaitedBody {
    Body body;
};

// The frame of async_with: the bound __aexit__ and the pending __aenter__ awaitable are
// parameters, and what the body returned or raised are Locals, so the garbage collector sees
// them while the frame is suspended.
template <class Body>
Coro run_async_with(py::object aexit, py::object entering, AwaitedBody<Body> awaited) {
    Body& body = awaited.body;
    py::object value = co_await entering;
    entering = py::object();
    Local result = py::none();
    Local<> failure;
    try {
        if constexpr (std::is_same_v<std::invoke_result_t<Body&, py::object>, Coro>) {
            Coro running = body(value);
            value = py::object();
            result = co_await std::move(running);
        } else {
            Local<> running = body(value);
            value = py::object();
            result = co_await running;
        }
    } catch (...) {
        // Not swallowed: CancelledError and GeneratorExit included, every exception goes to
        // __aexit__ and is raised again below unless __aexit__ suppresses it.
        failure = exception_in_flight();
    }
    Local<> exiting = async_exit(aexit, failure);
    py::object suppress;
    try {
        suppress = co_await exiting;
    } catch (py::error_already_set& e) {
        if (failure) {
            chain_context(e, failure);
        }
        throw;
    }
    if (failure) {
        if (!loom::truthy(suppress)) {
            raise(std::move(failure));
        }
        co_return py::none();
    }
    co_return result;
}
}  // namespace detail

// `async with cm as value: body`. Calls cm.__aenter__() (the TypeError texts of `async with`
// when cm is not an asynchronous context manager), awaits it, then body(value) (a callable
// taking py::object and returning loom::Coro or a Python awaitable; it lives in the returned
// coroutine for as long as the body runs), then cm.__aexit__ with the exception triple (or three
// Nones). A true result from __aexit__ suppresses the exception. Returns the body's result, None
// when the exception was suppressed. Await the result at once: __aenter__ is called here.
template <class Body>
Coro async_with(py::object cm, Body body) {
    // The caller's argument objects live until its co_await statement ends, across the
    // suspension, where the garbage collector cannot see them: keep nothing in them.
    py::object manager = std::move(cm);
    py::object aexit;
    py::object entering = detail::async_enter(manager, aexit);
    return detail::run_async_with(std::move(aexit), std::move(entering),
                                  detail::AwaitedBody<Body>{std::move(body)});
}

}  // namespace loom
