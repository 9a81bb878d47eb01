/* Every use the toolkit makes of CPython beyond its public API: private functions, fields of
   structs whose fields the documentation calls private or subject to change, and the internal
   headers (read in cpython_private.c, the only file built with Py_BUILD_CORE). Each may change
   or go at the next CPython; nothing else in the project names one (tests/native/
   test_cpython_private.py scans for them). The gate below is the range pyproject.toml declares:
   widening one means reading each entry here against the new version and widening the other.

   1. ma_version_tag (deprecated in 3.12, gone in 3.14): a module-level name read again, and a
      module's function awaited by loom::call_method (`asyncio.sleep`), are answered from the
      last read while the dicts' versions have not moved (scope.cpp).
   2. _PyObject_LookupAttr (PyObject_GetOptionalAttr from 3.13): `close` and `throw` of an
      awaited iterator, looked up as `yield from` does, without an AttributeError to clear.
   3. _PyType_Lookup: a special method (`__await__`) found on the type as the interpreter finds
      it, without the instance's dict.
   4. _Py_IsFinalizing (Py_IsFinalizing from 3.13): no "never awaited" warning while the
      interpreter shuts down, as for its own coroutines.
   5. PyThreadState.exc_info: the thread's own handled-exception slot, saved and put back
      exactly (PyErr_GetHandledException gives the topmost one further down the stack).
   6. PyThreadState.coroutine_origin_tracking_depth: cr_origin as deep as
      sys.set_coroutine_origin_tracking_depth() asks, read at every coroutine made.
   7. PyThreadState.c_recursion_remaining (gone in 3.14): the C recursion budget lent back to a
      coroutine step whose stack still holds it (stack_room.cpp).
   8. PyThreadState.tracing, c_profilefunc, c_profileobj: a toolkit call reported to a
      sys.setprofile hook as the interpreter reports a builtin's (profiler.cpp).
   9. PyCodeObject.co_flags, co_filename, co_name: whether a frame runs a coroutine, and where
      a traceback entry or cr_origin points.
   10. The interpreter's sys.monitoring state (internal headers; cpython_private.c): whether a
       profiler watches calls, read on every call, and the PROFILER_ID tool's callbacks.
   11. PyCoroObject.cr_frame_state: whether an awaited coroutine has started, which only then
       can be inside an await of its own (awaiting it again is refused, as the interpreter
       refuses it).
   12. The trashcan of Py_TRASHCAN_BEGIN / Py_TRASHCAN_END (_PyTrash_cond, _PyTrash_begin,
       _PyTrash_end): a frame object dropped deep in a chain of unrun frames is put aside and
       freed as the nesting unwinds, as nested containers are.
   13. _PyThreadState_UncheckedGet (PyThreadState_GetUnchecked from 3.13): the thread's state,
       or NULL where none is current, without PyThreadState_Get's fatal error; read with the
       monitoring state of entry 10 on every call (cpython_private.c). */
#pragma once

#include <Python.h>
#include <stdint.h>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "checked for CPython 3.12 only: see the list in cpython_private.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 1. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static inline uint64_t loom_dict_version(PyObject* dict) {
    return ((PyDictObject*)dict)->ma_version_tag;
}
#pragma GCC diagnostic pop

/* 2. 1 with `*result` set, 0 with it NULL when there is no such attribute, -1 on an error. */
static inline int loom_lookup_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
    return _PyObject_LookupAttr(obj, name, result);
}

/* 3. Borrowed; NULL without an error when the type has none. */
static inline PyObject* loom_type_lookup(PyTypeObject* type, PyObject* name) {
    return _PyType_Lookup(type, name);
}

/* 4. */
static inline int loom_is_finalizing(void) {
    return _Py_IsFinalizing();
}

/* 5. Borrowed; NULL when the slot is empty. */
static inline PyObject* loom_own_handled_exception(void) {
    return PyThreadState_Get()->exc_info->exc_value;
}

/* 6. */
static inline int loom_origin_tracking_depth(void) {
    return PyThreadState_Get()->coroutine_origin_tracking_depth;
}

/* 7. */
static inline int loom_c_recursion_remaining(PyThreadState* thread) {
    return thread->c_recursion_remaining;
}
static inline void loom_c_recursion_add(PyThreadState* thread, int units) {
    thread->c_recursion_remaining += units;
}

/* 8. While the thread runs a profiler's code, calls it makes are not reported. */
static inline void loom_tracing_enter(PyThreadState* thread) {
    ++thread->tracing;
}
static inline void loom_tracing_leave(PyThreadState* thread) {
    --thread->tracing;
}
/* The thread's sys.setprofile hook told `what` (PyTrace_*) with `arg`; 0 without a hook. */
static inline int loom_setprofile_hook(PyThreadState* thread, PyFrameObject* frame, int what,
                                       PyObject* arg) {
    return thread->c_profilefunc != NULL
               ? thread->c_profilefunc(thread->c_profileobj, frame, what, arg)
               : 0;
}

/* 9. The names are borrowed. */
static inline int loom_code_flags(PyCodeObject* code) {
    return code->co_flags;
}
static inline PyObject* loom_code_filename(PyCodeObject* code) {
    return code->co_filename;
}
static inline PyObject* loom_code_name(PyCodeObject* code) {
    return code->co_name;
}

/* 11. The value of the frame state before the first step (cpython_private.c checks it). */
#define LOOM_FRAME_CREATED (-2)
static inline int loom_coroutine_started(PyObject* coro) {
    return ((PyCoroObject*)coro)->cr_frame_state != LOOM_FRAME_CREATED;
}

/* 12. 1 when `op` was put aside, to be freed again through `dealloc` later; else 0 and
   loom_trashcan_end(*thread) once it is freed. */
static inline int loom_trashcan_begin(PyObject* op, destructor dealloc, PyThreadState** thread) {
    *thread = NULL;
    if (_PyTrash_cond(op, dealloc)) {
        *thread = PyThreadState_Get();
        return _PyTrash_begin(*thread, op);
    }
    return 0;
}
static inline void loom_trashcan_end(PyThreadState* thread) {
    if (thread != NULL) {
        _PyTrash_end(thread);
    }
}

/* 10. Bits of loom_profilers_watching(): this thread's sys.setprofile / PyEval_SetProfile hook,
   and a tool on sys.monitoring.PROFILER_ID (cProfile) that sees calls. */
#define LOOM_WATCHED_BY_SETPROFILE 1
#define LOOM_WATCHED_BY_PROFILER 2

/* Events of loom_profiler_callback(), in the order of a call. */
enum LoomCallEvent { LOOM_CALL, LOOM_C_RETURN, LOOM_C_RAISE };

/* The sys.monitoring tools whose CALL events mean a profiler: PROFILER_ID (cProfile) and the one
   sys.setprofile hooks run on (cpython_private.c checks both against the interpreter's own). */
#define LOOM_PROFILING_TOOLS ((1 << 2) | (1 << 6))

/* The interpreter's set of tools seeing CALL events, read on every call; set up by
   loom_watch_calls() when a module is made. */
extern __attribute__((visibility("hidden"))) const unsigned char* loom_call_watchers;
void loom_watch_calls(void);

static inline int loom_calls_maybe_profiled(void) {
    return (*loom_call_watchers & LOOM_PROFILING_TOOLS) != 0;
}

/* Who watches calls made now on this thread; 0 while a profiler's own code runs. */
int loom_profilers_watching(void);

/* The PROFILER_ID tool's callback for `event`, borrowed; NULL when it registered none. */
PyObject* loom_profiler_callback(enum LoomCallEvent event);

#ifdef __cplusplus
}
#endif
