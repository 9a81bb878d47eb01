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

// What `depth` levels below the top the chain awaits: an object for the next C++ level, the
// awaited Python iterator, or None.
PyObject* awaited_at(PyObject* coroutine, int depth);
// A new frame-like object for the level `depth` of the chain.
PyObject* new_frame_view(PyObject* coroutine, int depth);
// Makes this module's level and frame types (module exec).
void init_view_types(py::module_ m);

}  // namespace loom::detail
