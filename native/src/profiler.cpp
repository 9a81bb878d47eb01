// Profilers see a loom function call as they see a builtin's: the interpreter reports calls only
// of its own builtin type (c_call, then c_return or c_exception), so without these events
// cProfile and sys.setprofile charge a toolkit function's whole time to its caller. Each step of
// a coroutine or generator a loom function made is reported the same way, as the interpreter
// reports each resumption of a Python coroutine: its work is charged to the function. Making
// the coroutine is no step and reports nothing, as for a Python one: cProfile counts as many
// calls as for the Python twin.
#include <Python.h>
#include <frameobject.h>

#include "cpython_private.h"
#include "loom/runtime.hpp"

namespace loom::detail {
namespace {

PyObject* not_callable(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "this builtin only names a loom function in profiles");
    return nullptr;
}

// cProfile keys builtins by their method table entry: a builtin named by the function's
// qualified name and module ("{module.Class.method}" in pstats). It lives for one call only (the
// profiler keeps its name, not the object); the entry lives as long as the function's code.
PyObject* profile_entry(FunctionObject* f) {
    FunctionCode& code = *f->code;
    if (code.profile_name.empty()) {
        const char* qualname = PyUnicode_AsUTF8(f->qualname);
        if (!qualname) {
            return nullptr;
        }
        code.profile_name = qualname;
        code.profile_def = {code.profile_name.c_str(), not_callable, METH_NOARGS, nullptr};
    }
    PyObject* module = f->module && PyUnicode_Check(f->module) ? f->module : nullptr;
    return PyCFunction_NewEx(&code.profile_def, nullptr, module);
}

// sys.monitoring.MISSING: the first argument a call event names when the call has none.
PyObject* missing_argument() {
    static PyObject* missing = [] {
        PyObject* monitoring = PySys_GetObject("monitoring");
        PyObject* value = monitoring ? PyObject_GetAttrString(monitoring, "MISSING") : nullptr;
        if (!value) {
            PyErr_Clear();
        }
        return value;
    }();
    return missing ? missing : Py_None;
}

// One event to every watcher, as the interpreter raises it: no exception set while the watchers
// run, and calls they make are not reported. False when a watcher failed (its error is set; it
// replaces the one being raised).
struct Watchers {
    int watching;
    PyObject* fn;
    PyObject* entry;  // owned; only when the profiler tool watches
    PyObject* first_arg;

    bool report(LoomCallEvent event) {
        static constexpr int setprofile_events[] = {PyTrace_C_CALL, PyTrace_C_RETURN,
                                                    PyTrace_C_EXCEPTION};
        PyObject* raised = event == LOOM_C_RAISE ? PyErr_GetRaisedException() : nullptr;
        PyThreadState* ts = PyThreadState_Get();
        PyFrameObject* frame = PyEval_GetFrame();
        bool ok = true;
        loom_tracing_enter(ts);
        if ((watching & LOOM_WATCHED_BY_SETPROFILE) && frame) {
            ok = loom_setprofile_hook(ts, frame, setprofile_events[event], fn) == 0;
        }
        PyObject* callback = loom_profiler_callback(event);
        if (ok && entry && callback) {
            PyObject* code = frame ? reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)) : nullptr;
            PyObject* offset = PyLong_FromLong(frame ? PyFrame_GetLasti(frame) : 0);
            PyObject* args[] = {code ? code : Py_None, offset, entry, first_arg};
            PyObject* result = offset ? PyObject_Vectorcall(callback, args, 4, nullptr) : nullptr;
            ok = result != nullptr;
            Py_XDECREF(result);
            Py_XDECREF(offset);
            Py_XDECREF(code);
        }
        loom_tracing_leave(ts);
        if (ok) {
            PyErr_SetRaisedException(raised);
        } else {
            Py_XDECREF(raised);
        }
        return ok;
    }
};

}  // namespace

PyObject* call_profiled(int watching, PyObject* self, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) {
    Watchers watchers{watching, self, nullptr,
                      PyVectorcall_NARGS(nargsf) > 0 ? args[0] : missing_argument()};
    if (watching & LOOM_WATCHED_BY_PROFILER) {
        watchers.entry = profile_entry(as_function(self));
        if (!watchers.entry) {
            return nullptr;
        }
    }
    PyObject* result = nullptr;
    if (watchers.report(LOOM_CALL)) {
        result = call_unprofiled(self, args, nargsf, kwnames);
        if (!watchers.report(result ? LOOM_C_RETURN : LOOM_C_RAISE)) {
            Py_CLEAR(result);
        }
    }
    Py_XDECREF(watchers.entry);
    return result;
}

PySendResult step_profiled(int watching, PyObject* fn, Step step, void* context, PyObject** out) {
    Watchers watchers{watching, fn, nullptr, missing_argument()};
    if (watching & LOOM_WATCHED_BY_PROFILER) {
        watchers.entry = profile_entry(as_function(fn));
        if (!watchers.entry) {
            return PYGEN_ERROR;
        }
    }
    PySendResult status = PYGEN_ERROR;
    if (watchers.report(LOOM_CALL)) {
        status = step(context, out);
        if (!watchers.report(status == PYGEN_ERROR ? LOOM_C_RAISE : LOOM_C_RETURN) &&
            status != PYGEN_ERROR) {
            Py_CLEAR(*out);
            status = PYGEN_ERROR;
        }
    }
    Py_XDECREF(watchers.entry);
    return status;
}

}  // namespace loom::detail
