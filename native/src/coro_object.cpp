// The Python side of loom::Coro / loom::Gen: the coroutine and generator types that own a C++
// frame and drive it with the protocol of the interpreter's own coroutines and generators.
#include "loom/coro.hpp"
#include "loom/generator.hpp"
#include "loom/runtime.hpp"
#include "source_code.hpp"

#include "cast_errors.hpp"
#include "coro_views.hpp"
#include "cpython_private.h"
#include "stack_room.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace loom {
namespace detail {
void raise_escaped(FrameKind kind, PyObject* error) {
    if (!PyErr_GivenExceptionMatches(error, PyExc_StopIteration)) {
        PyErr_SetRaisedException(error);
        return;
    }
    PyObject* replacement =
        PyObject_CallFunction(PyExc_RuntimeError, "s",
                              kind == FrameKind::generator ? "generator raised StopIteration"
                                                           : "coroutine raised StopIteration");
    if (replacement == nullptr) {
        Py_DECREF(error);
        return;
    }
    PyException_SetCause(replacement, Py_NewRef(error));
    PyException_SetContext(replacement, error);
    PyErr_SetRaisedException(replacement);
}

namespace {

enum class State : std::uint8_t { created, suspended, running, finished };

struct FrameObject {
    PyObject ob_base;
    std::coroutine_handle<> handle;
    FramePromise* promise;
    PyObject* name;
    PyObject* qualname;
    // The loom function whose call made this frame, or nullptr: an error leaving the body
    // gets that function's traceback entry, as an error leaving a plain call does.
    PyObject* origin;
    PyObject* weakrefs;
    // Where a coroutine was made, as cr_origin: set only while origin tracking is on.
    PyObject* created_at;
    PyObject* frame_view;  // cr_frame, made on first read

    State state;
    FrameKind kind;
};

// What `await coro` from Python iterates: forwards to the coroutine, as the interpreter's own
// coroutine wrapper does, so the coroutine itself is no iterator (next(coro) is a TypeError).
struct WrapperObject {
    PyObject ob_base;
    PyObject* coroutine;
};

// This module's types (each extension module links its own copy of the toolkit). Strong
// references, replaced when the module body runs again.
PyTypeObject* coroutine_type = nullptr;
PyTypeObject* generator_type = nullptr;
PyTypeObject* wrapper_type = nullptr;

FrameObject* as_frame(PyObject* self) {
    return reinterpret_cast<FrameObject*>(self);
}

const char* kind_name(const FrameObject* f) {
    return f->kind == FrameKind::generator ? "generator" : "coroutine";
}

void destroy_frame(FrameObject* f) noexcept {
    f->state = State::finished;
    f->promise = nullptr;
    if (f->handle) {
        std::exchange(f->handle, {}).destroy();
    }
}

void set_already_executing(const FrameObject* f) {
    PyErr_Format(PyExc_ValueError, "%s already executing", kind_name(f));
}

void set_cannot_reuse() {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
}

// StopIteration(*args) made by the type's own new and init, which is all calling it runs, without
// the generic call's argument copy and checks. Steals `args`.
PyObject* new_stop_iteration(PyObject* args) {
    if (args == nullptr) {
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
    PyObject* stop = type->tp_new(type, args, nullptr);
    if (stop != nullptr && type->tp_init(stop, args, nullptr) < 0) {
        Py_CLEAR(stop);
    }
    Py_DECREF(args);
    return stop;
}

// Raises `stop` (owned) as the interpreter raises a coroutine's result: chained to the exception
// being handled, when there is one (the chaining's own work is paid only then).
void raise_stop(PyObject* stop) {
    if (stop == nullptr) {
        return;
    }
    if (PyObject* handled = PyErr_GetHandledException()) [[unlikely]] {
        Py_DECREF(handled);
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
        return;
    }
    PyErr_SetRaisedException(stop);
}

// Result as StopIteration for the iterator protocol. Always an instance: a tuple handed to
// PyErr_SetObject would be unpacked into arguments.
void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        Py_DECREF(value);
        raise_stop(new_stop_iteration(PyTuple_New(0)));
        return;
    }
    PyObject* args = PyTuple_New(1);
    if (args == nullptr) {
        Py_DECREF(value);
        return;
    }
    PyTuple_SET_ITEM(args, 0, value);
    raise_stop(new_stop_iteration(args));
}

// The traceback entry of the loom function `origin` for an error leaving its body at `line`
// (0: unknown, the declaration's line).
void add_origin_entry(PyObject* origin, unsigned line) noexcept {
    const FunctionObject* fn = as_function(origin);
    auto* declared =
        fn->code != nullptr ? reinterpret_cast<PyCodeObject*>(fn->code->traceback_code) : nullptr;
    if (line == 0 || declared == nullptr || fn->globals == nullptr) {
        add_traceback(origin);
        return;
    }
    PyObject* error = PyErr_GetRaisedException();
    const char* file = PyUnicode_AsUTF8(loom_code_filename(declared));
    const char* name = PyUnicode_AsUTF8(loom_code_name(declared));
    PyCodeObject* code = file != nullptr && name != nullptr
                             ? new_source_code(file, name, static_cast<int>(line))
                             : nullptr;
    PyFrameObject* frame =
        code != nullptr ? PyFrame_New(PyThreadState_Get(), code, fn->globals, nullptr) : nullptr;
    PyErr_Clear();  // no entry is better than losing the error
    PyErr_SetRaisedException(error);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
    } else {
        add_traceback(origin);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

// The body let an error out: raised with the entry of the loom function that made the frame.
[[gnu::noinline]] PySendResult raise_from_frame(FrameObject* f, PyObject* error, PyObject* result) {
    unsigned line = f->promise->error_line(error);
    destroy_frame(f);
    Py_XDECREF(result);
    raise_escaped(f->kind, error);
    if (f->origin != nullptr) {
        add_origin_entry(f->origin, line);
    }
    return PYGEN_ERROR;
}

// A started coroutine inside an await of its own: RuntimeError, as the interpreter's await
// raises it, where stepping it would take it from the coroutine awaiting it.
[[gnu::noinline]] bool refuse_if_awaiting(PyObject* coro) {
    PyObject* awaiting = PyObject_GetAttrString(coro, "cr_await");
    if (awaiting == nullptr) {
        return true;
    }
    bool refused = awaiting != Py_None;
    Py_DECREF(awaiting);
    if (refused) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    }
    return refused;
}

inline bool awaited_already(PyObject* it) {
    return PyCoro_CheckExact(it) && loom_coroutine_started(it) && refuse_if_awaiting(it);
}

// Runs the C++ frames, from `running`, the innermost, until the innermost suspends in a Python
// await or the outermost finishes. A frame that awaits a C++ child suspends and the child runs
// next, from here; a child that finishes hands its outcome to the frame awaiting it, also
// resumed from here: the C stack stays flat however deep the chain. A Python awaitable's first
// step runs from here too, never on top of the C++ frame awaiting it.
[[gnu::always_inline]] inline PySendResult run_frame(FrameObject* f, FramePromise* running,
                                                     PyObject** out) {
    f->state = State::running;
    for (;;) {
        running->resume();
        if (!running->self_.done()) {
            if (running->child_ != nullptr) {
                running = running->child_;  // just began awaiting a C++ child
                continue;
            }
            if (!running->delegate_started_) {
                // The first step of the iterator the frame just began awaiting.
                running->delegate_started_ = true;
                PyObject* value = nullptr;
                PyObject* it = running->delegate_.ptr();
                PySendResult status =
                    awaited_already(it) ? PYGEN_ERROR : send_into(it, Py_None, &value);
                if (status == PYGEN_NEXT) [[likely]] {
                    if (running->outgoing_) [[unlikely]] {
                        running->outgoing_ = py::object();
                    }
                    f->state = State::suspended;
                    *out = value;
                    return PYGEN_NEXT;
                }
                // It finished at once: the frame resumes with its result or error.
                running->delegate_ = py::object();
                if (status == PYGEN_RETURN) {
                    running->incoming_ = py::reinterpret_steal<py::object>(value);
                } else {
                    running->pending_error_ =
                        py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
                }
                continue;
            }
            // Suspended in a Python await: `running` is the innermost frame.
            f->state = State::suspended;
            *out = running->outgoing_ ? running->outgoing_.release().ptr() : Py_NewRef(Py_None);
            return PYGEN_NEXT;
        }
        if (running->parent_ == nullptr) {
            break;  // the outermost, the frame's own, finished
        }
        running = running->parent_;
    }
    PyObject* error = running->error_.release().ptr();
    PyObject* result = running->result_.release().ptr();
    if (error != nullptr) [[unlikely]] {
        return raise_from_frame(f, error, result);
    }
    destroy_frame(f);
    *out = result != nullptr ? result : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Runs `step` as one step of the frame: between a profiler's call events for the loom function
// that made it, when a profiler watches and the frame runs.
template <class Step>
[[gnu::noinline]] PySendResult step_watched(FrameObject* f, Step step, PyObject** out) {
    if (int watching = loom_profilers_watching()) {
        auto run = [](void* context, PyObject** result) {
            return (*static_cast<Step*>(context))(result);
        };
        return step_profiled(watching, f->origin, run, &step, out);
    }
    return step(out);
}

template <class Step>
PySendResult profiled(FrameObject* f, Step step, PyObject** out) {
    if (loom_calls_maybe_profiled() && f->origin != nullptr &&
        (f->state == State::suspended || f->state == State::created)) [[unlikely]] {
        return step_watched(f, step, out);
    }
    return step(out);
}

// send() on a frame that is not suspended.
PySendResult advance_unsuspended(FrameObject* f, PyObject* arg, PyObject** out) {
    switch (f->state) {
        case State::running:
            set_already_executing(f);
            return PYGEN_ERROR;
        case State::finished:
            if (f->kind == FrameKind::coroutine) {
                set_cannot_reuse();
                return PYGEN_ERROR;
            }
            *out = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        case State::created:
        case State::suspended:
            break;
    }
    if (arg != nullptr && arg != Py_None) {
        PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s",
                     kind_name(f));
        return PYGEN_ERROR;
    }
    return run_frame(f, f->promise, out);
}

// send() on a suspended frame.
PySendResult advance_suspended(FrameObject* f, PyObject* arg, PyObject** out) {
    FramePromise* promise = f->promise->innermost();
    if (PyObject* delegate = promise->delegate_.ptr()) {
        // `yield from`: the awaited iterator runs on its own until it finishes. Borrowed: nothing
        // drops the frame's reference while the frame runs.
        PyObject* value = nullptr;
        f->state = State::running;
        PySendResult status = send_into(delegate, arg ? arg : Py_None, &value);
        f->state = State::suspended;
        if (status == PYGEN_NEXT) {
            *out = value;
            return PYGEN_NEXT;
        }
        promise->delegate_ = py::object();
        if (status == PYGEN_RETURN) {
            put(promise->incoming_, value);
        } else {
            promise->pending_error_ = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
        }
    } else {
        promise->incoming_ = py::reinterpret_borrow<py::object>(arg ? arg : Py_None);
    }
    return run_frame(f, promise, out);
}

// send(arg); arg is nullptr for next().
PySendResult advance_unprofiled(FrameObject* f, PyObject* arg, PyObject** out) {
    return f->state == State::suspended ? advance_suspended(f, arg, out)
                                        : advance_unsuspended(f, arg, out);
}

// Closes an awaited iterator the way `yield from` does: its close(), if it has one.
int close_iterator(PyObject* it) {
    PyObject* close = nullptr;
    if (loom_lookup_optional_attr(it, py::str("close").ptr(), &close) < 0) {
        return -1;
    }
    if (close == nullptr) {
        return 0;
    }
    PyObject* result = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (result == nullptr) {
        return -1;
    }
    Py_DECREF(result);
    return 0;
}

PySendResult advance(FrameObject* f, PyObject* arg, PyObject** out) {
    return profiled(
        f, [f, arg](PyObject** result) { return advance_unprofiled(f, arg, result); }, out);
}

// throw(exc) with an exception instance (owned). `closing` is set for close().
PySendResult throw_unprofiled(FrameObject* f, PyObject* exc, bool closing, PyObject** out) {
    switch (f->state) {
        case State::running:
            Py_DECREF(exc);
            set_already_executing(f);
            return PYGEN_ERROR;
        case State::finished:
            if (f->kind == FrameKind::coroutine && !closing) {
                Py_DECREF(exc);
                set_cannot_reuse();
                return PYGEN_ERROR;
            }
            PyErr_SetRaisedException(exc);
            return PYGEN_ERROR;
        case State::created:
            // Raised before the first line: the body never runs, but the error still passes
            // through the function, as it does through a Python frame.
            PyErr_SetRaisedException(exc);
            if (!closing) {
                if (f->origin != nullptr) {
                    add_traceback(f->origin);
                } else {
                    f->promise->add_unstarted_entry();
                }
            }
            destroy_frame(f);
            return PYGEN_ERROR;
        case State::suspended:
            break;
    }
    FramePromise* promise = f->promise->innermost();
    if (promise->delegate_) {
        // The awaited iterator sees the exception first: that is how cancellation reaches the
        // future being awaited.
        py::object delegate = std::move(promise->delegate_);
        if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            f->state = State::running;
            int closed = close_iterator(delegate.ptr());
            f->state = State::suspended;
            if (closed < 0) {
                Py_DECREF(exc);
                exc = PyErr_GetRaisedException();
            }
        } else {
            PyObject* method = nullptr;
            if (loom_lookup_optional_attr(delegate.ptr(), py::str("throw").ptr(), &method) < 0) {
                // The lookup's own error goes out; the frame is not resumed and stays
                // suspended in its await, as the interpreter's coroutines do.
                Py_DECREF(exc);
                promise->delegate_ = std::move(delegate);
                return PYGEN_ERROR;
            }
            if (method != nullptr) {
                f->state = State::running;
                PyObject* value = PyObject_CallOneArg(method, exc);
                f->state = State::suspended;
                Py_DECREF(method);
                Py_DECREF(exc);
                if (value != nullptr) {
                    promise->delegate_ = std::move(delegate);
                    *out = value;
                    return PYGEN_NEXT;
                }
                exc = PyErr_GetRaisedException();
                if (PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) {
                    // The iterator handled it and finished: its value is the await's result.
                    PyObject* result = PyObject_GetAttrString(exc, "value");
                    Py_DECREF(exc);
                    if (result == nullptr) {
                        exc = PyErr_GetRaisedException();
                    } else {
                        promise->incoming_ = py::reinterpret_steal<py::object>(result);
                        return run_frame(f, promise, out);
                    }
                }
            }
        }
    }
    promise->pending_error_ = py::reinterpret_steal<py::object>(exc);
    return run_frame(f, promise, out);
}

PySendResult throw_into(FrameObject* f, PyObject* exc, bool closing, PyObject** out) {
    if (f->state == State::created) {
        return throw_unprofiled(f, exc, closing, out);  // nothing of the body runs
    }
    bool thrown = false;
    PySendResult status = profiled(
        f,
        [&](PyObject** result) {
            thrown = true;
            return throw_unprofiled(f, exc, closing, result);
        },
        out);
    if (!thrown) {
        Py_DECREF(exc);  // a profiler failed before the step
    }
    return status;
}

PyObject* close_frame(FrameObject* f) {
    if (f->state == State::created) {
        destroy_frame(f);
        Py_RETURN_NONE;
    }
    if (f->state == State::finished) {
        Py_RETURN_NONE;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (exit == nullptr) {
        return nullptr;
    }
    PyObject* value = nullptr;
    PySendResult status = throw_into(f, exit, true, &value);
    if (status == PYGEN_NEXT) {
        Py_DECREF(value);
        PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", kind_name(f));
        return nullptr;
    }
    if (status == PYGEN_RETURN) {
        Py_DECREF(value);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// Result of send()/throw()/__next__ as a Python call returns it.
PyObject* as_call_result(PySendResult status, PyObject* value) {
    if (status == PYGEN_NEXT) {
        return value;
    }
    if (status == PYGEN_RETURN) {
        set_stop_iteration(value);
    }
    return nullptr;
}

// The entry points of a step are flattened: each is one function, with only its rare cases
// (errors, a profiler watching, another state) called out of line.
[[gnu::flatten]] PySendResult frame_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    *out = nullptr;
    StepGuard guard;
    if (!guard.entered()) {
        return PYGEN_ERROR;
    }
    return advance(as_frame(self), arg, out);
}

// `await coro` while another awaiter is suspended in it.
bool refuse_second_awaiter(PyObject* self) {
    FrameObject* f = as_frame(self);
    if (f->promise != nullptr && f->promise->innermost()->delegate_) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return true;
    }
    return false;
}

PyObject* frame_await(PyObject* self) {
    if (refuse_second_awaiter(self)) {
        return nullptr;
    }
    WrapperObject* w = PyObject_GC_New(WrapperObject, wrapper_type);
    if (w == nullptr) {
        return nullptr;
    }
    w->coroutine = Py_NewRef(self);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

// `yield from coro` inside a generator marked with types.coroutine (or an async def) iterates
// it; anywhere else a coroutine is not iterable.
PyObject* frame_iter(PyObject* self) {
    PyFrameObject* caller = PyEval_GetFrame();
    if (caller != nullptr) {
        PyCodeObject* code = PyFrame_GetCode(caller);
        bool awaiting = (loom_code_flags(code) & (CO_COROUTINE | CO_ITERABLE_COROUTINE)) != 0;
        Py_DECREF(code);
        if (awaiting) {
            return frame_await(self);
        }
    }
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", "coroutine");
    return nullptr;
}

[[gnu::flatten]] PyObject* frame_iternext(PyObject* self) {
    StepGuard guard;
    if (!guard.entered()) {
        return nullptr;
    }
    PyObject* value = nullptr;
    PySendResult status = advance(as_frame(self), nullptr, &value);
    if (status == PYGEN_RETURN && value == Py_None) {
        // No StopIteration object needed: NULL without an error ends iteration with None.
        Py_DECREF(value);
        return nullptr;
    }
    return as_call_result(status, value);
}

[[gnu::flatten]] PyObject* frame_send(PyObject* self, PyObject* arg) {
    StepGuard guard;
    if (!guard.entered()) {
        return nullptr;
    }
    PyObject* value = nullptr;
    PySendResult status = advance(as_frame(self), arg, &value);
    return as_call_result(status, value);
}

// The exception throw(typ[, val[, tb]]) raises, normalised as the interpreter does.
PyObject* make_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        PyObject* type = Py_NewRef(typ);
        PyObject* value = Py_XNewRef(val);
        PyObject* trace = Py_XNewRef(tb);
        PyErr_NormalizeException(&type, &value, &trace);
        if (value == nullptr || !PyExceptionInstance_Check(value)) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(trace);
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_TypeError, "throw() could not create the exception");
            }
            return nullptr;
        }
        Py_DECREF(type);
        exc = value;
        if (trace != nullptr) {
            PyException_SetTraceback(exc, trace);
            Py_DECREF(trace);
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
        if (tb != nullptr) {
            PyException_SetTraceback(exc, tb);
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    return exc;
}

PyObject* frame_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError,
                     nargs < 1 ? "throw expected at least 1 argument, got %zd"
                               : "throw expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0) {
        return nullptr;
    }
    PyObject* exc =
        make_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (exc == nullptr) {
        return nullptr;
    }
    StepGuard guard;
    if (!guard.entered()) {
        Py_DECREF(exc);
        return nullptr;
    }
    PyObject* value = nullptr;
    PySendResult status = throw_into(as_frame(self), exc, false, &value);
    return as_call_result(status, value);
}

PyObject* frame_close_method(PyObject* self, PyObject*) {
    StepGuard guard;
    if (!guard.entered()) {
        return nullptr;
    }
    return close_frame(as_frame(self));
}

PyObject* wrapped(PyObject* self) {
    return reinterpret_cast<WrapperObject*>(self)->coroutine;
}

PyObject* wrapper_iternext(PyObject* self) {
    return frame_iternext(wrapped(self));
}
PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return frame_am_send(wrapped(self), arg, out);
}
PyObject* wrapper_send(PyObject* self, PyObject* arg) {
    return frame_send(wrapped(self), arg);
}
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return frame_throw(wrapped(self), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) {
    return frame_close_method(wrapped(self), nullptr);
}
int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapped(self));
    return 0;
}
int wrapper_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coroutine);
    return 0;
}
void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// A coroutine never started warns as the interpreter's own do ("coroutine '...' was never
// awaited", with where it was made when origin tracking is on).
void warn_never_awaited(PyObject* self) {
    if (loom_is_finalizing()) {
        return;
    }
    PyObject* warnings = PyImport_GetModule(py::str("warnings").ptr());
    int failed = 0;
    if (warnings != nullptr) {
        PyObject* result = PyObject_CallMethod(warnings, "_warn_unawaited_coroutine", "O", self);
        Py_DECREF(warnings);
        failed = result == nullptr;
        Py_XDECREF(result);
    } else if (!PyErr_Occurred()) {
        failed = PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                                  as_frame(self)->qualname);
    }
    if (failed || PyErr_Occurred()) {
        PyErr_WriteUnraisable(self);
    }
}

// As the interpreter finalizes its own: a coroutine never started warns that it was never
// awaited (and stays unstarted); any other frame not finished is closed, its errors unraisable.
// Also what a view's frame.clear() runs.
void frame_finalize(PyObject* self) {
    FrameObject* f = as_frame(self);
    if (f->state == State::created && f->kind == FrameKind::coroutine) {
        PyObject* saved = PyErr_GetRaisedException();
        warn_never_awaited(self);
        PyErr_SetRaisedException(saved);
        return;
    }
    if (f->state == State::finished || f->state == State::running) {
        return;
    }
    PyObject* saved = PyErr_GetRaisedException();
    PyObject* result = close_frame(f);
    if (result == nullptr) {
        PyErr_WriteUnraisable(self);
    } else {
        Py_DECREF(result);
    }
    PyErr_SetRaisedException(saved);
}

int frame_traverse(PyObject* self, visitproc visit, void* arg) {
    FrameObject* f = as_frame(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->origin);
    Py_VISIT(f->frame_view);
    if (f->promise != nullptr) {
        return f->promise->traverse(visit, arg);
    }
    return 0;
}

int frame_clear(PyObject* self) {
    FrameObject* f = as_frame(self);
    if (f->state == State::running) {
        return 0;
    }
    // Finalisation has already closed a suspended frame; what is left is dropped unrun.
    if (f->promise != nullptr) {
        f->promise->clear();
    }
    destroy_frame(f);
    Py_CLEAR(f->origin);
    Py_CLEAR(f->frame_view);
    return 0;
}

// What a frame object holds of its own once its frame is gone, and its memory.
void free_frame_object(PyObject* self) {
    FrameObject* f = as_frame(self);
    // Nothing reaches the object any more: its references go without clearing the slots.
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->origin);
    if (f->created_at != nullptr || f->frame_view != nullptr) [[unlikely]] {
        Py_XDECREF(f->created_at);
        Py_XDECREF(f->frame_view);
    }
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

void frame_dealloc(PyObject* self);

// A frame that did not finish may hold the next level of a chain that did not run either: the
// trashcan defers deep levels, as for nested containers, so that dropping a deep chain does not
// run off the C stack.
[[gnu::noinline]] void dealloc_unfinished(PyObject* self) {
    PyThreadState* trashcan = nullptr;
    if (loom_trashcan_begin(self, frame_dealloc, &trashcan)) {
        return;  // put aside: freed through frame_dealloc as the nesting unwinds
    }
    FrameObject* f = as_frame(self);
    if (f->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    bool never_awaited = f->state == State::created && f->kind == FrameKind::coroutine;
    bool resurrected = false;
    if (f->state == State::suspended || never_awaited) {
        PyObject_GC_Track(self);
        resurrected = PyObject_CallFinalizerFromDealloc(self) < 0;
        if (!resurrected) {
            PyObject_GC_UnTrack(self);
        }
    }
    if (!resurrected) {
        destroy_frame(f);
        free_frame_object(self);
    }
    loom_trashcan_end(trashcan);
}

void frame_dealloc(PyObject* self) {
    FrameObject* f = as_frame(self);
    PyObject_GC_UnTrack(self);
    if (f->state != State::finished) [[unlikely]] {
        dealloc_unfinished(self);
        return;
    }
    if (f->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    free_frame_object(self);
}

PyObject* frame_repr(PyObject* self) {
    FrameObject* f = as_frame(self);
    return PyUnicode_FromFormat("<%s object %S at %p>", kind_name(f), f->qualname, self);
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(as_frame(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_frame(self)->qualname);
}

int set_text(PyObject*& slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(as_frame(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(as_frame(self)->qualname, value, "__qualname__");
}

PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_frame(self)->state == State::running);
}
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_frame(self)->state == State::suspended);
}
// The next level down: a C++ coroutine this one awaits (an object made for it), or the
// Python iterator it awaits.
PyObject* get_awaited(PyObject* self, void*) {
    return awaited_by(self, running_promise(self));
}

// The code object of the loom function that made the frame (None for a frame made in C++).
PyObject* get_code(PyObject* self, void*) {
    FrameObject* f = as_frame(self);
    if (f->origin != nullptr) {
        PyObject* code = as_function(f->origin)->code->traceback_code;
        if (code != nullptr) {
            return Py_NewRef(code);
        }
    }
    Py_RETURN_NONE;
}

// None once the frame has finished, as inspect.getcoroutinestate / getgeneratorstate read it;
// before that, one frame-like object whose f_lineno is the line of the current co_await.
PyObject* get_frame(PyObject* self, void*) {
    FrameObject* f = as_frame(self);
    if (f->state == State::finished) {
        Py_RETURN_NONE;
    }
    if (f->frame_view == nullptr) {
        f->frame_view = new_frame_view(self);
    }
    return Py_XNewRef(f->frame_view);
}

PyObject* get_created_at(PyObject* self, void*) {
    PyObject* origin = as_frame(self)->created_at;
    return Py_NewRef(origin != nullptr ? origin : Py_None);
}

PyMethodDef frame_methods[] = {
    {"send", frame_send, METH_O, "send(arg) -> send 'arg' into the frame"},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(frame_throw)),
     METH_FASTCALL, "throw(value) -> raise exception in the frame"},
    {"close", frame_close_method, METH_NOARGS, "close() -> raise GeneratorExit inside the frame"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_awaited, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", get_created_at, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef generator_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_awaited, nullptr, nullptr, nullptr},
    {"gi_code", get_code, nullptr, nullptr, nullptr},
    {"gi_frame", get_frame, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef frame_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FrameObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(frame_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(frame_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(frame_iter)},
    {Py_tp_methods, frame_methods},
    {Py_tp_getset, coroutine_getset},
    {Py_tp_members, frame_members},
    {Py_am_await, reinterpret_cast<void*>(frame_await)},
    {Py_am_send, reinterpret_cast<void*>(frame_am_send)},
    {0, nullptr},
};

PyType_Slot generator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(frame_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(frame_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(frame_iternext)},
    {Py_tp_methods, frame_methods},
    {Py_tp_getset, generator_getset},
    {Py_tp_members, frame_members},
    {0, nullptr},
};

constexpr unsigned int frame_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                     Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, "send(arg) -> send 'arg' into the coroutine"},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)),
     METH_FASTCALL, "throw(value) -> raise exception in the coroutine"},
    {"close", wrapper_close, METH_NOARGS, "close() -> raise GeneratorExit inside the coroutine"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_iternext)},
    {Py_tp_methods, wrapper_methods},
    {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
    {0, nullptr},
};

PyType_Spec wrapper_shape = {"loom.coroutine_wrapper", sizeof(WrapperObject), 0, frame_flags,
                             wrapper_slots};

PyType_Spec coroutine_shape = {"loom.coroutine", sizeof(FrameObject), 0, frame_flags,
                               coroutine_slots};
PyType_Spec generator_shape = {"loom.generator", sizeof(FrameObject), 0, frame_flags,
                               generator_slots};

py::object make_type(py::module_& m, PyType_Spec* shape, const char* abc_name) {
    py::object type =
        py::reinterpret_steal<py::object>(PyType_FromModuleAndSpec(m.ptr(), shape, nullptr));
    if (!type) {
        throw py::error_already_set();
    }
    py::module_::import("collections.abc").attr(abc_name).attr("register")(type);
    return type;
}

void replace_type(PyTypeObject*& slot, py::object type) {
    PyTypeObject* old = std::exchange(slot, reinterpret_cast<PyTypeObject*>(type.release().ptr()));
    Py_XDECREF(old);
}

}  // namespace

namespace {

// cr_origin: (filename, line, function) of the frames that made the coroutine, innermost
// first, as many as sys.set_coroutine_origin_tracking_depth() asks for; nullptr when off.
[[gnu::noinline]] PyObject* origin_frames(int depth) {
    PyObject* frames = PyList_New(0);
    PyFrameObject* frame = PyEval_GetFrame();
    Py_XINCREF(frame);
    for (int i = 0; frame != nullptr && i < depth && frames != nullptr; ++i) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        PyObject* entry = Py_BuildValue("(OiO)", loom_code_filename(code),
                                        PyFrame_GetLineNumber(frame), loom_code_name(code));
        Py_DECREF(code);
        if (entry == nullptr || PyList_Append(frames, entry) < 0) {
            Py_XDECREF(entry);
            Py_CLEAR(frames);
            break;
        }
        Py_DECREF(entry);
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    if (frames == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* origin = PyList_AsTuple(frames);
    Py_DECREF(frames);
    return origin;
}

PyObject* creation_origin() {
    int depth = loom_origin_tracking_depth();
    return depth > 0 ? origin_frames(depth) : nullptr;
}

py::object new_frame_object(FrameKind kind, std::coroutine_handle<> handle, FramePromise* promise,
                            PyObject* name, PyObject* qualname, PyObject* origin) {
    PyTypeObject* type = kind == FrameKind::coroutine ? coroutine_type : generator_type;
    if (type == nullptr) {
        Py_XDECREF(name);
        Py_XDECREF(qualname);
        throw std::runtime_error("loom::init_coroutine_types() has not run in this module");
    }
    FrameObject* f = PyObject_GC_New(FrameObject, type);
    if (f == nullptr) {
        Py_XDECREF(name);
        Py_XDECREF(qualname);
        throw py::error_already_set();
    }
    new (&f->handle) std::coroutine_handle<>(handle);
    f->promise = promise;
    f->name = name;
    f->qualname = qualname;
    f->origin = Py_XNewRef(origin);
    if (origin != nullptr) {
        promise->named_by_origin();
    }
    f->weakrefs = nullptr;
    f->created_at = kind == FrameKind::coroutine ? creation_origin() : nullptr;
    f->frame_view = nullptr;
    f->state = State::created;
    f->kind = kind;
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace

py::object wrap_frame(FrameKind kind, std::coroutine_handle<> handle, FramePromise* promise,
                      py::str name, py::str qualname, py::handle origin) {
    return new_frame_object(kind, handle, promise, name.release().ptr(), qualname.release().ptr(),
                            origin.ptr());
}

FramePromise* running_promise(PyObject* coroutine) noexcept {
    FrameObject* f = as_frame(coroutine);
    return f->state == State::finished ? nullptr : f->promise;
}

PyObject* origin_of(PyObject* coroutine) noexcept {
    return as_frame(coroutine)->origin;
}

bool is_running(PyObject* coroutine) noexcept {
    return as_frame(coroutine)->state == State::running;
}

void finalize_coroutine(PyObject* coroutine) {
    frame_finalize(coroutine);
}

PyObject* iterator_of_own_coroutine(PyObject* o) {
    if (Py_TYPE(o) != coroutine_type) {
        return nullptr;
    }
    if (refuse_second_awaiter(o)) {
        return nullptr;
    }
    return Py_NewRef(o);
}

}  // namespace detail

void init_coroutine_types(py::module_ m) {
    detail::translate_cast_errors();
    py::object coroutine = detail::make_type(m, &detail::coroutine_shape, "Coroutine");
    py::object generator = detail::make_type(m, &detail::generator_shape, "Generator");
    py::object wrapper = py::reinterpret_steal<py::object>(
        PyType_FromModuleAndSpec(m.ptr(), &detail::wrapper_shape, nullptr));
    if (!wrapper) {
        throw py::error_already_set();
    }
    detail::replace_type(detail::wrapper_type, std::move(wrapper));
    detail::replace_type(detail::coroutine_type, std::move(coroutine));
    detail::replace_type(detail::generator_type, std::move(generator));
    detail::init_view_types(m);
    detail::init_source_path_type(m);
}

}  // namespace loom
