/* What the interpreter keeps about profilers in its internal state, whose headers compile only as
   C: read in profiler_watch.c for the toolkit's profiler events (profiler.cpp). */
#pragma once

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of loom_profilers_watching(): this thread's sys.setprofile / PyEval_SetProfile hook, and
   a tool on sys.monitoring.PROFILER_ID (cProfile) that sees calls. */
#define LOOM_WATCHED_BY_SETPROFILE 1
#define LOOM_WATCHED_BY_PROFILER 2

/* Events of loom_profiler_callback(), in the order of a call. */
enum LoomCallEvent { LOOM_CALL, LOOM_C_RETURN, LOOM_C_RAISE };

/* Nonzero while any profiler watches calls anywhere in the interpreter: one byte read on every
   call, set up by loom_watch_calls() when a module is made. */
extern const unsigned char* loom_call_watchers;
extern unsigned char loom_profiling_tools;
void loom_watch_calls(void);

static inline int loom_calls_maybe_profiled(void) {
    return (*loom_call_watchers & loom_profiling_tools) != 0;
}

/* Who watches calls made now on this thread; 0 while a profiler's own code runs. */
int loom_profilers_watching(void);

/* The PROFILER_ID tool's callback for `event`, borrowed; NULL when it registered none. */
PyObject* loom_profiler_callback(enum LoomCallEvent event);

#ifdef __cplusplus
}
#endif
