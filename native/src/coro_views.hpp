// What a coroutine object shows of the C++ frames it runs, for task dumps and debuggers: the
// next level of a chain as cr_await, and a frame-like object as cr_frame.
#pragma once

#include "loom/coro_frame.hpp"

namespace loom::detail {

// Answered by the coroutine object (coro_object.cpp).
// The frame at the top of its chain; nullptr once it has finished.
FramePromise* running_promise(PyObject* coroutine) noexcept;
// The loom function whose call made it (borrowed), or nullptr.
PyObject* origin_of(PyObject* coroutine) noexcept;
bool is_running(PyObject* coroutine) noexcept;
// What the interpreter's generator finalizer does (frame.clear() of a frame not running).
void finalize_coroutine(PyObject* coroutine);

// What `frame`, a level of the coroutine's chain, awaits: an object for the next C++ level, the
// awaited Python iterator, or None (nullptr frame: None).
PyObject* awaited_by(PyObject* coroutine, FramePromise* frame);
// A new frame-like object for the coroutine's own (top) frame.
PyObject* new_frame_view(PyObject* coroutine);
// Makes this module's level and frame types (module exec).
void init_view_types(py::module_ m);

}  // namespace loom::detail
