// Raising and handling Python exceptions from C++ with Python's semantics.
//
//     try {
//         g["json"].attr("loads")(text);
//     } catch (py::error_already_set& err) {
//         if (!loom::is_exception(err)) throw;
//         loom::Handling handling(err);  // `except ... as err:` for the Python code below
//         g["logger"].attr("warning")("bad payload", **py::dict("exc_info"_a = true));
//         loom::raise_from(g["PayloadError"]("bad payload"), err.value());
//     }
//
// Never keep a Handling alive across a co_await: the handled exception belongs to the thread
// state, and the coroutine may resume on another task's turn. (co_await is not allowed inside a
// catch handler anyway.)
#pragma once

#include <pybind11/pybind11.h>

#include <source_location>
#include <utility>

namespace loom {
namespace py = pybind11;

// `raise exc` (an exception instance or class). Where it is written is the line a coroutine's
// traceback entry shows when the exception leaves its body.
[[noreturn]] void raise(py::handle exc,
                        std::source_location where = std::source_location::current());
// `raise exc from cause`; a None cause is `from None`.
[[noreturn]] void raise_from(py::handle exc, py::handle cause,
                             std::source_location where = std::source_location::current());
// `raise exc from None`: __cause__ None, __suppress_context__ True.
[[noreturn]] void raise_from_none(py::handle exc,
                                  std::source_location where = std::source_location::current());

namespace detail {
// The exception being handled, as the Python exception object it translates to.
py::object exception_in_flight() noexcept;
// Gives the error raised while handling `handled` its implicit __context__, as Python would.
void chain_context(const py::error_already_set& error, const py::object& handled);
[[noreturn]] void raise(py::object exception);
// The line of the last loom::raise on this thread when it raised `exc`, else 0; forgets it.
unsigned take_raise_line(PyObject* exc) noexcept;
// Forgets the last loom::raise (its exception was handled).
void forget_raise_line() noexcept;
}  // namespace detail

// Marks `err` as the exception being handled (what sys.exception() returns inside `except`)
// for as long as it lives, so an exception raised meanwhile gets it as __context__ and
// logging's exc_info=True / logger.exception() report it. Restores the previous one on exit.
class Handling {
  public:
    explicit Handling(const py::error_already_set& err);
    explicit Handling(py::handle exception);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject* previous_;
};

namespace detail {
// `except BaseException: cleanup(); raise` once `failure` was caught: runs `cleanup` while
// `failure` is handled, chains an error out of it, else raises `failure` itself.
template <class Cleanup>
[[noreturn]] void cleanup_after(py::object failure, Cleanup& cleanup) {
    try {
        Handling handling(failure);
        cleanup();
    } catch (py::error_already_set& e) {
        chain_context(e, failure);
        throw;
    }
    raise(std::move(failure));
}
}  // namespace detail

}  // namespace loom
