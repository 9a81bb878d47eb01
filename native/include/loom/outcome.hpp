// `try: ... except Exception as error: ...` as a value: the result of a call or an await, or the
// Exception it raised. Every other BaseException (CancelledError, GeneratorExit,
// KeyboardInterrupt, SystemExit) goes on; a C++ exception is translated to its Python exception
// first, exactly as at a function boundary, so nothing escapes untranslated.
//
//     loom::Outcome fetched = co_await loom::try_await([&] { return api.attr("start_config")(req);
//     }); if (fetched.failed()) {
//         fetched.log(g["logger"].attr("error"), "start_config request failed");
//         co_return refuse(fetched.message());
//     }
//     py::object response = fetched.value();
//
//     loom::Outcome killed = loom::try_call([&] { process.attr("kill")(); });
//     if (killed.failed_with(PyExc_OSError)) ...
//
// An Outcome is read, never dropped unread (that would hide a failure without a word): a failure
// dropped on purpose, a best-effort step whose failure changes nothing, says so and is logged at
// debug with its traceback on the "loom" logger:
//     loom::try_call([&] { registry.attr("delete_browser")(id); }).drop("deleting record %s", id);
//
// The callable forms also catch an error raised while the call or the awaitable is made, as the
// Python `try` around `await f()` does.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

#include "loom/errors.hpp"
#include "loom/local.hpp"

namespace loom {
namespace py = pybind11;

namespace detail {
py::object dropped_failure_log();  // logging.getLogger("loom").debug
}  // namespace detail

class [[nodiscard(
    "an Outcome dropped unread hides its failure: read it, or .drop(\"what\") to "
    "log it at debug")]] Outcome {
  public:
    // None, not failed: for a variable assigned later.
    Outcome() : value_(py::none()) {}
    static Outcome of(py::object value) noexcept { return Outcome(std::move(value), {}); }
    // Inside a catch handler: the Exception being handled, or the BaseException raised again.
    static Outcome caught();

    [[nodiscard]] bool failed() const noexcept { return static_cast<bool>(error_); }
    // isinstance(error, type); false when it did not fail.
    [[nodiscard]] bool failed_with(py::handle type) const;

    // What the call returned (None when it failed).
    [[nodiscard]] const py::object& value() const& noexcept { return value_; }
    // The Exception instance (null when it did not fail).
    [[nodiscard]] const py::object& error() const& noexcept { return error_; }
    // Not of an Outcome made in the expression: what they name ends with it.
    template <class Refused = void>
    const py::object& value() const&& noexcept {
        static_assert(sizeof(Refused*) == 0,  // false, checked only where it is called
                      "value() of an Outcome made in this expression names what ends with it: "
                      "name the Outcome first (loom::Outcome got = ...;), read got.failed(), "
                      "then got.value()");
        return value_;
    }
    template <class Refused = void>
    const py::object& error() const&& noexcept {
        static_assert(sizeof(Refused*) == 0,  // false, checked only where it is called
                      "error() of an Outcome made in this expression names what ends with it: "
                      "name the Outcome first (loom::Outcome got = ...;), then got.error()");
        return error_;
    }
    // str(error)
    [[nodiscard]] py::str message() const;

    // log_method(args..., exc_info=True) while the error is the exception being handled, so the
    // record carries its traceback and an error raised meanwhile gets it as __context__.
    template <class... A>
    void log(py::handle log_method, A&&... args) const {
        using namespace pybind11::literals;
        Handling handling(error_);
        log_method(std::forward<A>(args)..., "exc_info"_a = true);
    }

    // A failure dropped on purpose: `except Exception: logger.debug(args..., exc_info=True)`
    // on the "loom" logger; nothing when it did not fail.
    template <class... A>
    void drop(A&&... args) const {
        if (failed()) {
            log(detail::dropped_failure_log(), std::forward<A>(args)...);
        }
    }

    // `except ... as error:` for Python code run in the current C++ scope.
    Handling handling() const { return Handling(error_); }

    // `raise` inside the handler: the same exception object, its traceback kept.
    [[noreturn]] void reraise() const;
    // `except type:` only: any other failure is raised again.
    void reraise_unless(py::handle type) const {
        if (failed() && !failed_with(type)) {
            reraise();
        }
    }

  private:
    Outcome(py::object value, py::object error) noexcept
        : value_(std::move(value)), error_(std::move(error)) {}

    // Locals: an Outcome kept across a suspension stays visible to the garbage collector.
    Local<> value_;
    Local<> error_;
};

// Calls `f()` (returning a Python object, anything pybind11 casts, or void).
template <class F>
Outcome try_call(F&& f) {
    try {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            f();
            return Outcome::of(py::none());
        } else if constexpr (std::is_base_of_v<py::handle, std::remove_cvref_t<R>>) {
            return Outcome::of(py::reinterpret_borrow<py::object>(f()));
        } else {
            return Outcome::of(py::cast(f()));
        }
    } catch (...) {
        return Outcome::caught();
    }
}

namespace detail {
struct NoCleanup {};

template <class T, class Cleanup = NoCleanup>
struct TryAwait {
    T operand;
    Cleanup cleanup;

    // `except BaseException: cleanup(); raise` for what is no Exception, see try_await.
    template <class C>
    TryAwait<T, std::remove_cvref_t<C>> on_interruption(C&& on_interrupted) && {
        static_assert(std::is_same_v<Cleanup, NoCleanup>, "one clean-up per try_await");
        return {std::move(operand), std::forward<C>(on_interrupted)};
    }
};
}  // namespace detail

// `co_await loom::try_await(x)` gives an Outcome. `x` is a Python awaitable, a loom::Coro, or a
// callable returning one (a C++ callable, called inside the `try`).
//
// An interruption (CancelledError, GeneratorExit, KeyboardInterrupt: no Exception) goes on;
// `.on_interruption(cleanup)` runs `cleanup()` first, at once and awaiting nothing, while the
// interruption is the exception being handled; an error out of the clean-up replaces it, with
// it as __context__:
//     loom::Outcome ran = co_await loom::try_await(run_steps(f)).on_interruption([&] {
//         release(f);
//     });
template <class T>
detail::TryAwait<std::remove_cvref_t<T>> try_await(T&& operand) {
    static_assert(
        std::is_lvalue_reference_v<T> || !std::is_base_of_v<py::object, std::remove_cvref_t<T>>,
        "try_await of a Python object made in the statement: its temporaries stay "
        "alive across the suspension out of the garbage collector's sight. Pass a "
        "callable making it ([&] { return api.attr(\"get\")(); }), loom::call(...), "
        "or a named loom::Local.");
    return {std::forward<T>(operand), {}};
}

}  // namespace loom
