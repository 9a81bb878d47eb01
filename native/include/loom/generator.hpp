// C++20 coroutines that Python drives as generators (plain iteration, contextlib.contextmanager).
//
//   loom::Gen overlay(py::dict env, py::dict changes) {
//       ... apply ...
//       co_yield loom::yield_finally(py::none(), [&] { ... restore ... });
//   }
//   ... overlay(e, c).into_python("overlay", "overlay")
//
// `try: yield value finally: cleanup()`: the clean-up runs once the generator is resumed, by
// next() or send(), and when an exception is thrown in (GeneratorExit from close() included),
// while that exception is being handled; the very exception object given to throw() then
// continues (contextlib.contextmanager checks its identity). An error out of the clean-up
// replaces it, with it as __context__. The clean-up awaits nothing and yields nothing.
//
// `py::object sent = co_yield value;` returns what send() passed (None for next()); an exception
// given to throw() is raised there as py::error_already_set. The body ends by falling off the end
// or with `co_return;` (StopIteration without a value). The rules in loom/coro.hpp apply: no
// co_yield inside a catch handler, parameters by value, Exception family only.
#pragma once

#include "loom/coro_frame.hpp"
#include "loom/errors.hpp"

#include <coroutine>
#include <source_location>
#include <type_traits>
#include <utility>

namespace loom {
namespace py = pybind11;

namespace detail {
template <class T, class Cleanup>
struct YieldFinally {
    T value;
    Cleanup cleanup;
};

template <class Cleanup>
struct FinallyYieldAwaiter : YieldAwaiter {
    Cleanup cleanup;

    py::object await_resume() {
        py::object sent;
        try {
            sent = YieldAwaiter::await_resume();
        } catch (...) {
            cleanup_after(exception_in_flight(), cleanup);
        }
        cleanup();
        return sent;
    }
};
}  // namespace detail

template <class T, class Cleanup>
detail::YieldFinally<std::remove_cvref_t<T>, std::remove_cvref_t<Cleanup>> yield_finally(
    T&& value, Cleanup&& cleanup) {
    return {std::forward<T>(value), std::forward<Cleanup>(cleanup)};
}

class Gen {
  public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    Gen(Gen&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Gen& operator=(Gen&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Gen(const Gen&) = delete;
    Gen& operator=(const Gen&) = delete;
    ~Gen() { reset(); }

    // Hands the frame to a new Python generator object.
    py::object into_python(py::str name, py::str qualname, py::handle origin = {}) &&;

  private:
    explicit Gen(handle_type handle) noexcept : handle_(handle) {}
    void reset() noexcept {
        if (handle_) {
            std::exchange(handle_, {}).destroy();
        }
    }

    handle_type handle_;
};

struct Gen::promise_type : detail::FramePromise {
    template <class... Args>
    [[gnu::always_inline]] explicit promise_type(Args&... args) : detail::FramePromise(args...) {}

    Gen get_return_object(std::source_location where = std::source_location::current()) noexcept {
        handle_type handle = handle_type::from_promise(*this);
        self_ = handle;
        made_at(where);
        return Gen(handle);
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { capture_exception(); }
    void return_void() const noexcept {}

    template <class T>
    detail::YieldAwaiter yield_value(T&& value,
                                     std::source_location where = std::source_location::current()) {
        awaiting_at(where);
        set_outgoing(detail::to_object(std::forward<T>(value)));
        return {this};
    }

    template <class T, class Cleanup>
    detail::FinallyYieldAwaiter<Cleanup> yield_value(
        detail::YieldFinally<T, Cleanup>&& yielded,
        std::source_location where = std::source_location::current()) {
        awaiting_at(where);
        set_outgoing(detail::to_object(std::move(yielded.value)));
        return {{this}, std::move(yielded.cleanup)};
    }
};

}  // namespace loom

// The declared parameters of every loom::Gen function: Python values are taken by value.
template <class... Params>
struct std::coroutine_traits<loom::Gen, Params...> : loom::detail::OwnedParameters<Params...> {
    using promise_type = loom::Gen::promise_type;
};
