// The function type's slots: GC, descriptor (binds as a method), repr, and the attributes
// inspect, typing and Typer read.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "loom/function.hpp"
#include "loom/runtime.hpp"

namespace loom::detail {
namespace {

// Reports to the cyclic collector the heap type, which each instance holds a reference to and
// function_dealloc releases last, and the object fields listed here. Each Py_VISIT returns early
// with the visitor's result when that result is nonzero.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->signature);
    Py_VISIT(f->captures);
    Py_VISIT(f->dict);
    return 0;
}

// Name, qualname and code stay: error messages and repr need them, and they hold no cycles.
int function_clear(PyObject* self) {
    auto* f = as_function(self);
    // Py_CLEAR sets each field to null before dropping its reference. The getters below read a
    // null field as None, or rebuild it on demand, so a function that has been cleared stays
    // readable.
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->captures);
    Py_CLEAR(f->dict);
    return 0;
}

// The order matters. Untracking comes first so the collector never traverses a half-freed object.
// Weak references are cleared while every field is still set. The fields that function_clear keeps
// are released after it. The type is released only after tp_free, because tp_free is read from
// that type.
void function_dealloc(PyObject* self) {
    auto* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code_owner);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    // %U needs a str. set_qualname accepts only a str and refuses deletion, and only dealloc
    // clears qualname.
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Looked up on the class (obj is null) or with None as the instance, the function itself comes
// back. On an instance it becomes a bound method: C.f is the function, and C().f binds C() as the
// first argument.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject* get_signature(PyObject* self, void*) {
    auto* f = as_function(self);
    // When build_signature fails it returns null with the error set. The field then stays null, so
    // the next read tries again.
    if (!f->signature) {
        // Built on first use; a closure whose defaults differ from its template's builds its own.
        f->signature = build_signature(f);
        if (!f->signature) {
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}

int set_signature(PyObject* self, PyObject* value, void*) {
    auto* f = as_function(self);
    // Assigning any value other than None pins it, so later changes to the defaults keep it.
    // Assigning None, or deleting, unpins it and drops the cached value, so the next read builds a
    // fresh signature. The value is not type-checked.
    f->signature_assigned = value != nullptr && value != Py_None;
    Py_XSETREF(f->signature, f->signature_assigned ? Py_NewRef(value) : nullptr);
    return 0;
}

// Shared by __name__ and __qualname__. A null value means `del`, which is refused with the same
// TypeError as a non-str, so neither field is ever left empty.
int set_str(PyObject** field, PyObject* value, const char* message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(*field, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->name);
}
int set_name(PyObject* self, PyObject* value, void*) {
    return set_str(&as_function(self)->name, value, "__name__ must be set to a string object");
}
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str(&as_function(self)->qualname, value,
                   "__qualname__ must be set to a string object");
}

// The signature shows the defaults the function binds with, so new defaults mean a new one.
void forget_built_signature(FunctionObject* f) {
    // Only a built signature is dropped. One set through __signature__ stays exactly as it was
    // assigned.
    if (!f->signature_assigned) {
        Py_CLEAR(f->signature);
    }
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* v = as_function(self)->defaults;
    // A null field is how "no defaults" is stored; to Python it reads as None.
    return Py_NewRef(v ? v : Py_None);
}
int set_defaults(PyObject* self, PyObject* value, void*) {
    // None and `del` both store null. Afterwards the next __signature__ read rebuilds. For
    // example, after f.__defaults__ = (1,) on a function with two positional parameters, the
    // second parameter shows default 1.
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_function(self)->defaults, Py_XNewRef(value));
    forget_built_signature(as_function(self));
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* v = as_function(self)->kwdefaults;
    return Py_NewRef(v ? v : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    // The dict is stored as given, not copied. Mutating it later does not drop a signature that
    // was already built; only assigning through this setter does.
    Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
    forget_built_signature(as_function(self));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    auto* f = as_function(self);
    // The dict is made lazily. If the code declared annotations, they are copied so that edits
    // never reach the code's shared dict; otherwise an empty dict is made. The flag is then
    // cleared so the code's dict is not consulted again. With declared {'x': int}: the first read
    // copies it; after f.__annotations__ = None, the next read gives {}.
    if (!f->annotations) {
        PyObject* declared = f->annotations_declared ? f->code->declared_annotations : nullptr;
        f->annotations = declared ? PyDict_Copy(declared) : PyDict_New();
        if (!f->annotations) {
            return nullptr;
        }
        f->annotations_declared = false;
    }
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    // None and `del` both drop the dict. Clearing annotations_declared means a later read makes an
    // empty dict rather than restoring the declared one.
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    as_function(self)->annotations_declared = false;
    return 0;
}

PyObject* get_globals(PyObject* self, void*) {
    PyObject* v = as_function(self)->globals;
    // There is no setter for __globals__ or __builtins__, so both are read-only; a null field
    // reads as None.
    return Py_NewRef(v ? v : Py_None);
}
PyObject* get_builtins(PyObject* self, void*) {
    PyObject* v = as_function(self)->builtins;
    return Py_NewRef(v ? v : Py_None);
}

// __module__ and __doc__ read None when unset and accept anything, as on Python functions.
PyObject* get_module(PyObject* self, void*) {
    PyObject* v = as_function(self)->module;
    return Py_NewRef(v ? v : Py_None);
}
int set_module(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->module, Py_XNewRef(value));
    return 0;
}
PyObject* get_doc(PyObject* self, void*) {
    PyObject* v = as_function(self)->doc;
    return Py_NewRef(v ? v : Py_None);
}
int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->doc, Py_XNewRef(value));
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Types built from a spec declare where vectorcall, the instance dict and the weak-reference list
// live through these special members. The interpreter reads them when the type is created and does
// not expose them on instances.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled (and copied) by reference, as Python functions are: the qualified name is looked up
// in __module__ again.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // Because the result is a str rather than a tuple, pickle saves a global reference. copy.copy
    // and copy.deepcopy return the same function object.
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// With tp_call set to PyVectorcall_Call, ordinary calls still go through the vectorcall pointer
// found at __vectorcalloffset__.
PyType_Slot function_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION means Python code cannot call the type, so instances come only from
// native code. METHOD_DESCRIPTOR lets the interpreter call the function with the instance as first
// argument without making the bound method that descr_get would return. IMMUTABLETYPE forbids
// setting attributes on the type.
PyType_Spec function_spec = {
    "loom.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

}  // namespace

PyObject* create_function_type(PyObject* module) {
    // The type is tied to this module, so each module object gets its own function type. The
    // result is a new reference, or null with an error set.
    return PyType_FromModuleAndSpec(module, &function_spec, nullptr);
}

PyObject* build_signature(FunctionObject* f) {
    try {
        // Parameters come out in declaration order, with the function's current defaults. Any
        // Python error raised while building arrives as error_already_set, is restored to the
        // interpreter's error indicator, and yields null.
        const FunctionCode& c = *f->code;
        ModuleState* st = f->state;
        // parameter_cls is null once the module state has been cleared.
        if (!st->parameter_cls) {
            PyErr_SetString(PyExc_RuntimeError, "the module defining this function is gone");
            return nullptr;
        }
        py::handle empty(st->empty);
        Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        // Positional defaults fill the last positional slots. With argcount 3 and defaults (10,
        // 20), first_default is 1: slot 0 has no default, slot 1 gets 10 and slot 2 gets 20.
        Py_ssize_t first_default = c.argcount - defcount;
        py::list params;
        for (std::size_t i = 0; i < c.decl_kinds.size(); ++i) {
            // An empty decl_slot means declaration index and slot index are the same.
            Py_ssize_t slot = c.decl_slot.empty() ? static_cast<Py_ssize_t>(i) : c.decl_slot[i];
            Param::Kind kind = c.decl_kinds[i];
            py::handle name(c.slot_names[slot]);
            py::object def = py::reinterpret_borrow<py::object>(empty);
            // Only positional-or-keyword parameters take tuple defaults, and the index is bounded
            // on both sides. Variadic parameters always show Parameter.empty.
            if (kind == Param::Kind::positional && slot >= first_default && slot >= 0 &&
                slot - first_default < defcount) {
                def = py::reinterpret_borrow<py::object>(
                    PyTuple_GET_ITEM(f->defaults, slot - first_default));
            } else if (kind == Param::Kind::keyword_only && f->kwdefaults) {
                // The result is a borrowed reference. Null without an error set means this keyword
                // has no default.
                PyObject* v = PyDict_GetItemWithError(f->kwdefaults, name.ptr());
                if (v) {
                    def = py::reinterpret_borrow<py::object>(v);
                } else if (PyErr_Occurred()) {
                    throw py::error_already_set();
                }
            }
            // A missing annotation becomes Parameter.empty; a present one is passed as a str.
            py::object ann = c.annotations[i] ? py::object(py::str(c.annotations[i]))
                                              : py::reinterpret_borrow<py::object>(empty);
            // kinds is indexed by Param::Kind, matching the order build_state filled it in.
            params.append(py::handle(st->parameter_cls)(
                name, py::handle(st->kinds[static_cast<int>(kind)]), py::arg("default") = def,
                py::arg("annotation") = ann));
        }
        py::object ret = c.return_annotation ? py::object(py::str(c.return_annotation))
                                             : py::reinterpret_borrow<py::object>(empty);
        // release() hands the new reference to the caller.
        return py::handle(st->signature_cls)(params, py::arg("return_annotation") = ret)
            .release()
            .ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}
}  // namespace loom::detail
