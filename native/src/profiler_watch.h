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

/* The sys.monitoring tools whose CALL events mean a profiler: PROFILER_ID (cProfile) and the one
   sys.setprofile hooks run on (profiler_watch.c checks both against the interpreter's own). */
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
