/* The interpreter's internal state the toolkit reads (cpython_private.h, entry 10): the only
   file built with its internal headers, which compile only as C. */
#define Py_BUILD_CORE 1
#include "cpython_private.h"

#include <internal/pycore_frame.h>
#include <internal/pycore_instruments.h>
#include <internal/pycore_interp.h>

/* The tool bits the header writes out by hand must equal the interpreter's own profiler ids, so a
   build where they differ stops here rather than misreading which tools watch calls. */
_Static_assert(LOOM_PROFILING_TOOLS ==
                   ((1 << PY_MONITORING_PROFILER_ID) | (1 << PY_MONITORING_SYS_PROFILE_ID)),
               "the profiling tools are the interpreter's");

/* Until loom_watch_calls runs, loom_call_watchers points at this zero byte, so
   loom_calls_maybe_profiled reads no tool as watching without a null check. */
static const unsigned char no_watchers = 0;
const unsigned char* loom_call_watchers = &no_watchers;

void loom_watch_calls(void) {
    /* Keeps the address of the interpreter's CALL-event tool byte, so later monitoring changes are
       seen through the pointer without calling this again. */
    loom_call_watchers = &PyInterpreterState_Get()->monitors.tools[PY_MONITORING_EVENT_CALL];
}

int loom_profilers_watching(void) {
    PyThreadState* ts = _PyThreadState_UncheckedGet();
    /* With no thread state, or while a profiler's own code runs (tracing above zero), nothing is
       reported as watching. */
    if (ts == NULL || ts->tracing) {
        return 0;
    }
    int watching = ts->c_profilefunc != NULL ? LOOM_WATCHED_BY_SETPROFILE : 0;
    if (ts->interp->monitors.tools[PY_MONITORING_EVENT_CALL] & (1 << PY_MONITORING_PROFILER_ID)) {
        watching |= LOOM_WATCHED_BY_PROFILER;
    }
    return watching;
}

PyObject* loom_profiler_callback(enum LoomCallEvent event) {
    /* Indexed by LoomCallEvent, so this order must match the enum's: call, C return, C raise. */
    static const int monitoring_events[] = {PY_MONITORING_EVENT_CALL, PY_MONITORING_EVENT_C_RETURN,
                                            PY_MONITORING_EVENT_C_RAISE};
    PyInterpreterState* interp = _PyThreadState_UncheckedGet()->interp;
    return interp->monitoring_callables[PY_MONITORING_PROFILER_ID][monitoring_events[event]];
}

_Static_assert(FRAME_CREATED == LOOM_FRAME_CREATED, "a fresh coroutine's frame state");
