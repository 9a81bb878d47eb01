// Calling a loom function: argument binding with CPython 3.12's own steps and TypeError texts,
// then the implementation; errors leaving it get a traceback entry naming the source file.
#include <Python.h>
#include <frameobject.h>
#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

#include "cpython_private.h"
#include "loom/function.hpp"
#include "loom/runtime.hpp"

namespace loom::detail {
namespace {

// Binds Python call arguments to a loom function's parameters and runs its implementation.
// function_vectorcall is the entry point: value-returning calls go to call_profiled while
// profilers watch, and otherwise run_call takes either the plain positional path, handing the
// caller's array straight to invoke, or bind_and_call, which fills CPython-ordered slots through
// bind_arguments and reorders them to declaration order when decl_slot is set. The TypeError
// helpers build CPython's messages for missing, surplus, unknown or repeated arguments.
// raise_current and add_traceback turn a C++ exception into a pending Python error with a frame
// naming the function's source. kStackSlots bounds the slots bind_and_call keeps on the stack.
constexpr Py_ssize_t kStackSlots = 16;

// The steps and messages of CPython 3.12's initialize_locals().

void format_missing(FunctionObject* f, const char* kind, const py::list& names) {
    // Formats the names CPython-style: one alone, two joined by "and", three or more as 'a', 'b',
    // and 'c'; names arrive already repr'd, quotes included.
    Py_ssize_t len = PyList_GET_SIZE(names.ptr());
    py::object shown;
    if (len == 1) {
        shown = names[0];
    } else if (len == 2) {
        shown = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("%U and %U", names[0].ptr(), names[1].ptr()));
    } else {
        py::object head = names[py::slice(0, len - 2, 1)];
        py::object joined = py::str(", ").attr("join")(head);
        shown = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            "%U, %U, and %U", joined.ptr(), PyList_GET_ITEM(names.ptr(), len - 2),
            PyList_GET_ITEM(names.ptr(), len - 1)));
    }
    if (!shown) {
        throw py::error_already_set();
    }
    // With a and b both missing this gives: f() missing 2 required positional arguments: 'a' and
    // 'b'.
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", f->qualname,
                 static_cast<int>(len), kind, len == 1 ? "" : "s", shown.ptr());
}

// defcount == -1 reports keyword-only parameters.
void missing_arguments(FunctionObject* f, PyObject** slots, Py_ssize_t defcount) {
    const FunctionCode& c = *f->code;
    // For positional parameters only those before the defaults are checked: argcount 3 with one
    // default looks at slots 0 and 1. Keyword-only ones span slots argcount up to argcount +
    // kwonlycount.
    bool positional = defcount != -1;
    Py_ssize_t start = positional ? 0 : c.argcount;
    Py_ssize_t end = positional ? c.argcount - defcount : c.argcount + c.kwonlycount;
    py::list names;
    for (Py_ssize_t i = start; i < end; ++i) {
        if (slots[i] == nullptr) {
            names.append(py::repr(c.slot_names[i]));
        }
    }
    format_missing(f, positional ? "positional" : "keyword-only", names);
}

// Counts keyword-only arguments already bound, since the message mentions them. With argcount 2,
// one default, four given and none keyword-only: takes from 1 to 2 positional arguments but 4 were
// given.
void too_many_positional(FunctionObject* f, Py_ssize_t given, PyObject** slots) {
    const FunctionCode& c = *f->code;
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = c.argcount; i < c.argcount + c.kwonlycount; ++i) {
        kwonly_given += slots[i] != nullptr;
    }
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    bool plural;
    py::object sig;
    if (defcount) {
        plural = true;
        sig = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("from %zd to %zd", c.argcount - defcount, c.argcount));
    } else {
        plural = c.argcount != 1;
        sig = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%zd", c.argcount));
    }
    py::object kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            " positional argument%s (and %zd keyword-only argument%s)", given != 1 ? "s" : "",
            kwonly_given, kwonly_given != 1 ? "s" : ""));
    } else {
        kwonly_sig = py::str("");
    }
    if (!sig || !kwonly_sig) {
        throw py::error_already_set();
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                 f->qualname, sig.ptr(), plural ? "s" : "", given, kwonly_sig.ptr(),
                 given == 1 && !kwonly_given ? "was" : "were");
}

// Identity pass first, since a caller's keyword names are usually the same interned strings as the
// slot names; the equality pass catches equal strings made elsewhere. Only positional and
// keyword-only slots are searched, so a keyword never binds *args or **kwargs; -1 means no match.
Py_ssize_t find_keyword(const FunctionCode& c, PyObject* key, Py_ssize_t total) {
    for (Py_ssize_t k = 0; k < total; ++k) {
        if (c.slot_names[k] == key) {
            return k;
        }
    }
    for (Py_ssize_t k = 0; k < total; ++k) {
        int eq = PyObject_RichCompareBool(c.slot_names[k], key, Py_EQ);
        if (eq < 0) {
            throw py::error_already_set();
        }
        if (eq) {
            return k;
        }
    }
    return -1;
}

// Fills `slots` (CPython layout) with new references; on failure sets the TypeError and
// leaves every slot empty.
bool bind_arguments(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots) {
    const FunctionCode& c = *f->code;
    const Py_ssize_t argcount = c.argcount;
    const Py_ssize_t total = argcount + c.kwonlycount;
    const Py_ssize_t nslots = c.slot_count();
    // Every slot starts null so fail() clears exactly what has been bound.
    for (Py_ssize_t i = 0; i < nslots; ++i) {
        slots[i] = nullptr;
    }
    auto fail = [&] {
        for (Py_ssize_t i = 0; i < nslots; ++i) {
            Py_CLEAR(slots[i]);
        }
        return false;
    };
    try {
        PyObject* kwdict = nullptr;
        // **kwargs sits after *args when both exist: slot total + 1, else total.
        if (c.varkw) {
            kwdict = PyDict_New();
            if (!kwdict) {
                return fail();
            }
            slots[total + c.varargs] = kwdict;
        }
        // Positional arguments fill the first min(nargs, argcount) slots; the rest go to the *args
        // tuple, which is empty when there are none.
        Py_ssize_t n = nargs < argcount ? nargs : argcount;
        for (Py_ssize_t i = 0; i < n; ++i) {
            slots[i] = Py_NewRef(args[i]);
        }
        if (c.varargs) {
            PyObject* rest = PyTuple_New(nargs - n);
            if (!rest) {
                return fail();
            }
            for (Py_ssize_t i = n; i < nargs; ++i) {
                PyTuple_SET_ITEM(rest, i - n, Py_NewRef(args[i]));
            }
            slots[total] = rest;
        }
        // Keyword values follow the positional ones in args, as vectorcall lays them out. A
        // keyword naming a slot already filled, positionally or by an earlier keyword, is an
        // error; unknown names go to **kwargs or fail.
        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t j = 0; j < nkw; ++j) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, j);
                PyObject* value = args[nargs + j];
                if (!PyUnicode_Check(key)) {
                    PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                    return fail();
                }
                Py_ssize_t k = find_keyword(c, key, total);
                if (k < 0) {
                    if (!kwdict) {
                        PyErr_Format(PyExc_TypeError,
                                     "%U() got an unexpected keyword argument '%S'", f->qualname,
                                     key);
                        return fail();
                    }
                    if (PyDict_SetItem(kwdict, key, value) < 0) {
                        return fail();
                    }
                    continue;
                }
                if (slots[k]) {
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                                 f->qualname, key);
                    return fail();
                }
                slots[k] = Py_NewRef(value);
            }
        }
        // Surplus positionals are reported only after keywords are bound, so the message can count
        // the keyword-only arguments given.
        if (nargs > argcount && !c.varargs) {
            too_many_positional(f, nargs, slots);
            return fail();
        }
        // m counts positional parameters without defaults. With argcount 3, two defaults and nargs
        // 2: m is 1, slot 0 is already filled, and the loop starts at index 1 of defaults, filling
        // slot 2 unless a keyword set it.
        if (nargs < argcount) {
            PyObject* defaults = f->defaults;
            Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults) : 0;
            Py_ssize_t m = argcount - defcount;
            Py_ssize_t missing = 0;
            for (Py_ssize_t i = nargs; i < m; ++i) {
                missing += slots[i] == nullptr;
            }
            if (missing) {
                missing_arguments(f, slots, defcount);
                return fail();
            }
            for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; ++i) {
                if (!slots[m + i]) {
                    slots[m + i] = Py_NewRef(PyTuple_GET_ITEM(defaults, i));
                }
            }
        }
        if (c.kwonlycount > 0) {
            Py_ssize_t missing = 0;
            for (Py_ssize_t i = argcount; i < total; ++i) {
                if (slots[i]) {
                    continue;
                }
                // Empty keyword-only slots take values from kwdefaults by slot name; a lookup
                // error fails the binding, while plain absence counts as missing.
                if (f->kwdefaults) {
                    PyObject* def = PyDict_GetItemWithError(f->kwdefaults, c.slot_names[i]);
                    if (def) {
                        slots[i] = Py_NewRef(def);
                        continue;
                    }
                    if (PyErr_Occurred()) {
                        return fail();
                    }
                }
                ++missing;
            }
            if (missing) {
                missing_arguments(f, slots, -1);
                return fail();
            }
        }
        return true;
    } catch (py::error_already_set& e) {
        e.restore();
        return fail();
    }
}

}  // namespace

namespace {

// Every call but the plain positional one: binds the arguments, then runs the implementation.
[[gnu::noinline]] PyObject* bind_and_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    auto* f = as_function(self);
    const FunctionCode& c = *f->code;
    if (c.is_module_body) {
        PyErr_SetString(PyExc_TypeError, "a module body cannot be called");
        return nullptr;
    }
    // One buffer holds two slot arrays: bound slots in the first half and, when decl_slot is set,
    // the declaration-ordered copy in the second; calls needing more than kStackSlots slots put
    // both on the heap.
    PyObject* stack[2 * kStackSlots];
    const Py_ssize_t nslots = c.slot_count();
    PyObject** slots = stack;
    if (nslots > kStackSlots) {
        slots = static_cast<PyObject**>(PyMem_Malloc(2 * nslots * sizeof(PyObject*)));
        if (!slots) {
            return PyErr_NoMemory();
        }
    }
    PyObject* result = nullptr;
    // The bound slots hold new references that are not released here; they go to invoke with its
    // last argument true, while the plain path passes the caller's array with false.
    if (bind_arguments(f, args, nargs, kwnames, slots)) {
        PyObject** ordered = slots;
        if (!c.decl_slot.empty()) {
            ordered = slots + nslots;
            for (Py_ssize_t i = 0; i < nslots; ++i) {
                ordered[i] = slots[c.decl_slot[i]];
            }
        }
        result = c.invoke(self, c.impl, ordered, true);
    }
    if (slots != stack) {
        PyMem_Free(slots);
    }
    return result;
}

// The call itself: the plain positional call without binding, else bind_and_call.
inline PyObject* run_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // The plain path needs no defaults or reordering: plain_nargs is set only for functions with
    // positional parameters alone, whose slot order is declaration order, and a call giving all of
    // them leaves no default to apply.
    const FunctionCode& c = *as_function(self)->code;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr && nargs == c.plain_nargs) {
        return c.invoke(self, c.impl, args, false);
    }
    return bind_and_call(self, args, nargs, kwnames);
}

}  // namespace

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    if (loom_calls_maybe_profiled()) [[unlikely]] {
        // Making a coroutine or generator runs none of its body: profilers see its steps only
        // (coro_object.cpp), as they see a Python one's.
        int watching = loom_profilers_watching();
        // Only value-returning functions go to call_profiled, and only when
        // loom_profilers_watching reports non-zero.
        if (watching != 0 && as_function(self)->code->returns == Returns::value) {
            return call_profiled(watching, self, args, nargsf, kwnames);
        }
    }
    return run_call(self, args, nargsf, kwnames);
}

// Same call path as function_vectorcall without the profiler check.
PyObject* call_unprofiled(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return run_call(self, args, nargsf, kwnames);
}

// Needs the code's traceback object and globals; a module body or a cleared function gets no
// entry. The raised exception is set aside while the frame is made, so a failure there is cleared
// without losing it, then put back before PyTraceBack_Here attaches the frame.
void add_traceback(PyObject* fn) noexcept {
    auto* f = as_function(fn);
    PyObject* code = f->code ? f->code->traceback_code : nullptr;
    if (!code || !f->globals) {
        return;
    }
    PyObject* exc = PyErr_GetRaisedException();
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                                       f->globals, nullptr);
    if (!frame) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// Must run inside a catch handler, since it rethrows the exception being handled: a pybind11 error
// is restored, anything else goes through pybind11's exception translators. Returns nullptr so a
// caller can return it as the failed call's result.
PyObject* raise_current(PyObject* fn) noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    add_traceback(fn);
    return nullptr;
}

// Hands the generator body to its Python wrapper with the function's name, qualname and the
// function itself, and returns a new reference the caller owns.
PyObject* into_python(PyObject* fn, Gen&& body) {
    auto* f = as_function(fn);
    return std::move(body)
        .into_python(py::reinterpret_borrow<py::str>(f->name),
                     py::reinterpret_borrow<py::str>(f->qualname), fn)
        .release()
        .ptr();
}

}  // namespace loom::detail
