// Making functions: what a `def` fixes once (parameter layout, code object, signature) and
// what each closure creation copies.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "loom/function.hpp"
#include "loom/runtime.hpp"
#include "source_code.hpp"

namespace loom::detail {
namespace {

// Builds loom function objects from a declaration. build_code checks the parameters against
// Python's ordering rules and the implementation's arity and argument types, then lays them out in
// CPython's slot order inside a FunctionCode owned by a capsule. make_function pairs that code
// with the globals, builtins, names, defaults and annotations taken from the enclosing function
// found through the scope. make_closure builds one such function per implementation and enclosing
// code, caches it in the module state as a template, and for each later closure copies the
// template's fields, attaches the captured values and evaluates defaults again only when the
// declaration has any.
constexpr const char* kCodeCapsule = "loom.function_code";

// Capsule destructor: deletes the FunctionCode when the capsule itself is freed, and ~FunctionCode
// then drops the references it holds.
void destroy_code(PyObject* capsule) {
    delete static_cast<FunctionCode*>(PyCapsule_GetPointer(capsule, kCodeCapsule));
}

// Sets a TypeError prefixed with "loom: " and the function's name, then throws error_already_set
// so the pending error travels up as a C++ exception; a declaration without a name shows as
// <unnamed>.
[[noreturn]] void definition_error(const FunctionDecl& decl, const std::string& what) {
    std::string message =
        std::string("loom: ") + (decl.name ? decl.name : "<unnamed>") + ": " + what;
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

// Validates the declaration against Python's rules and the implementation's signature, and
// lays out the slots.
py::object build_code(ModuleState* st, const FunctionDecl& decl, const ImplInfo& impl,
                      const py::str& qualname) {
    if (!decl.name) {
        definition_error(decl, "a function needs a name");
    }
    // The two counts must agree, because the implementation's argument types are indexed by
    // declaration position below.
    if (decl.params.size() != impl.arity) {
        definition_error(decl, "declares " + std::to_string(decl.params.size()) +
                                   " parameters but its implementation takes " +
                                   std::to_string(impl.arity));
    }
    // Slot numbers are stored as std::uint8_t in decl_slot, so a limit of 255 parameters keeps
    // every slot index within 0..254.
    if (decl.params.size() > 255) {
        definition_error(decl, "too many parameters");
    }
    // The capsule owns the code at once, so any definition_error thrown below frees it through
    // destroy_code when owner leaves scope; only if the capsule cannot be made is the code deleted
    // by hand.
    auto* code = new FunctionCode();
    py::object owner =
        py::reinterpret_steal<py::object>(PyCapsule_New(code, kCodeCapsule, destroy_code));
    if (!owner) {
        delete code;
        throw py::error_already_set();
    }
    code->impl = impl.impl;
    code->invoke = impl.invoke;
    code->returns = impl.returns;
    code->return_annotation = decl.returns;

    // Declaration order must be: positional, *args, keyword-only, **kwargs.
    int stage = 0;
    // Once any positional parameter has a default, every later positional one needs one too, as in
    // Python: (a, b=1, c) is rejected at c.
    bool seen_default = false;
    std::vector<std::size_t> positional, keyword_only;
    std::ptrdiff_t var_positional = -1, var_keyword = -1;
    for (std::size_t i = 0; i < decl.params.size(); ++i) {
        const Param& p = decl.params[i];
        if (!p.name) {
            definition_error(decl, "parameter " + std::to_string(i) + " has no name");
        }
        // Names are C strings, so they are compared by content with strcmp against every earlier
        // parameter; (x, y, x) fails at the third.
        for (std::size_t j = 0; j < i; ++j) {
            if (std::strcmp(decl.params[j].name, p.name) == 0) {
                definition_error(decl,
                                 std::string("duplicate argument '") + p.name + "' in definition");
            }
        }
        ArgType type = impl.arg_types[i];
        // stage is 0 while only positional parameters have been seen, 1 after *args, 2 after a
        // keyword-only parameter and 3 after **kwargs. Keyword-only parameters may follow *args; a
        // second *args fails the same stage > 0 check as *args after keyword-only ones, and a
        // second **kwargs fails stage > 2.
        switch (p.kind) {
            case Param::Kind::positional:
                if (stage > 0) {
                    definition_error(decl, std::string("positional parameter '") + p.name +
                                               "' after *args or keyword-only parameters");
                }
                if (p.default_value) {
                    seen_default = true;
                } else if (seen_default) {
                    definition_error(decl, std::string("parameter without a default '") + p.name +
                                               "' follows parameter with a default");
                }
                positional.push_back(i);
                break;
            case Param::Kind::var_positional:
                if (stage > 0) {
                    definition_error(decl, "*args must come before keyword-only parameters");
                }
                stage = 1;
                var_positional = static_cast<std::ptrdiff_t>(i);
                break;
            case Param::Kind::keyword_only:
                if (stage > 2) {
                    definition_error(decl, "keyword-only parameter after **kwargs");
                }
                stage = 2;
                keyword_only.push_back(i);
                break;
            case Param::Kind::var_keyword:
                if (stage > 2) {
                    definition_error(decl, "more than one **kwargs");
                }
                stage = 3;
                var_keyword = static_cast<std::ptrdiff_t>(i);
                break;
        }
        // Only three pairings pass: any kind with py::object, *args with py::tuple and **kwargs
        // with py::dict; a positional parameter whose implementation type is tuple is rejected.
        bool type_ok = type == ArgType::object ||
                       (type == ArgType::tuple && p.kind == Param::Kind::var_positional) ||
                       (type == ArgType::dict && p.kind == Param::Kind::var_keyword);
        if (!type_ok) {
            definition_error(decl, std::string("the implementation's type for '") + p.name +
                                       "' does not fit its kind (py::tuple is for *args, "
                                       "py::dict for **kwargs)");
        }
        if (p.default_value &&
            (p.kind == Param::Kind::var_positional || p.kind == Param::Kind::var_keyword)) {
            definition_error(decl, std::string("*") + p.name + " cannot have a default");
        }
    }

    // slot_decl lists, slot by slot, the declaration index stored there, in CPython's layout:
    // positional, keyword-only, then *args, then **kwargs. For (a, *args, b) it is [0, 2, 1].
    std::vector<std::size_t> slot_decl(positional);
    slot_decl.insert(slot_decl.end(), keyword_only.begin(), keyword_only.end());
    if (var_positional >= 0) {
        slot_decl.push_back(static_cast<std::size_t>(var_positional));
    }
    if (var_keyword >= 0) {
        slot_decl.push_back(static_cast<std::size_t>(var_keyword));
    }
    code->argcount = static_cast<Py_ssize_t>(positional.size());
    code->kwonlycount = static_cast<Py_ssize_t>(keyword_only.size());
    code->varargs = var_positional >= 0;
    code->varkw = var_keyword >= 0;
    // plain_nargs is set only when positional parameters are all there is; run_call then skips
    // binding for a call with exactly that many positional arguments and no keywords.
    if (code->kwonlycount == 0 && !code->varargs && !code->varkw) {
        code->plain_nargs = code->argcount;
    }
    // Records whether any parameter has a default, so make_closure can skip evaluating defaults
    // again for closures that declare none.
    for (const Param& p : decl.params) {
        code->declares_defaults = code->declares_defaults || p.default_value;
    }

    // decl_slot inverts slot_decl, mapping each declaration index to its slot; for [0, 2, 1] it is
    // [0, 2, 1] too, since that permutation is its own inverse. It is stored only when the layout
    // differs from declaration order, and an empty decl_slot tells bind_and_call that no
    // reordering is needed.
    bool identity = true;
    std::vector<std::uint8_t> decl_slot(decl.params.size());
    for (std::size_t slot = 0; slot < slot_decl.size(); ++slot) {
        decl_slot[slot_decl[slot]] = static_cast<std::uint8_t>(slot);
        identity = identity && slot_decl[slot] == slot;
    }
    if (!identity) {
        code->decl_slot = std::move(decl_slot);
    }
    // slot_names follows slot order and holds interned names with one owned reference each,
    // released in ~FunctionCode; the binder compares keywords against them by identity first.
    for (std::size_t slot = 0; slot < slot_decl.size(); ++slot) {
        PyObject* name = intern(st, decl.params[slot_decl[slot]].name);
        code->slot_names.push_back(Py_NewRef(name));
    }
    // Kinds and annotations stay in declaration order, unlike slot_names.
    for (const Param& p : decl.params) {
        code->decl_kinds.push_back(p.kind);
        code->annotations.push_back(p.annotation);
    }

    const char* qualname_utf8 = PyUnicode_AsUTF8(qualname.ptr());
    if (!qualname_utf8) {
        throw py::error_already_set();
    }
    // The qualified name and the declaration's source line name the code object that add_traceback
    // uses for traceback entries.
    code->traceback_code = reinterpret_cast<PyObject*>(new_source_code(
        st->source_path.c_str(), qualname_utf8, static_cast<int>(decl.where.line())));
    if (!code->traceback_code) {
        throw py::error_already_set();
    }
    return owner;
}

// A new, untracked function object with every field empty.
FunctionObject* allocate(ModuleState* st) {
    // Checked before allocating, so a function made after its module state lost the type raises
    // RuntimeError instead of allocating from a null type.
    if (!st->function_type) {
        PyErr_SetString(PyExc_RuntimeError, "the module defining this function is gone");
        throw py::error_already_set();
    }
    FunctionObject* f =
        PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(st->function_type));
    if (!f) {
        throw py::error_already_set();
    }
    // PyObject_GC_New sets up only the object header, so every field after it is zeroed here;
    // callers fill only what they need and rely on the rest being null.
    std::memset(reinterpret_cast<char*>(f) + sizeof(PyObject), 0,
                sizeof(FunctionObject) - sizeof(PyObject));
    f->vectorcall = function_vectorcall;
    f->state = st;
    return f;
}

// Gathers positional defaults in declaration order. Because build_code forbids a parameter without
// a default after one with a default, these belong to the last positional parameters, which is how
// binding matches them: with argcount 3 and two defaults they fill slots 1 and 2.
py::tuple positional_defaults(const FunctionDecl& decl) {
    std::size_t count = 0;
    for (const Param& p : decl.params) {
        count += p.kind == Param::Kind::positional && p.default_value;
    }
    py::tuple defaults(count);
    std::size_t i = 0;
    for (const Param& p : decl.params) {
        if (p.kind == Param::Kind::positional && p.default_value) {
            defaults[i++] = p.default_value;
        }
    }
    return defaults;
}

// Keyed by the parameters' interned names: a call finds each default by identity, as it finds
// keyword arguments named in the caller's code.
py::object keyword_defaults(ModuleState* st, const FunctionDecl& decl) {
    // Stays a null object when no keyword-only parameter has a default, so the function's
    // kwdefaults stays null and binding skips the lookup.
    py::object kwdefaults;
    for (const Param& p : decl.params) {
        if (p.kind == Param::Kind::keyword_only && p.default_value) {
            if (!kwdefaults) {
                kwdefaults = py::dict();
            }
            kwdefaults[intern(st, p.name)] = p.default_value;
        }
    }
    return kwdefaults;
}

// Defaults are evaluated by each `def`, as in Python.
void set_defaults_from(FunctionObject* f, const FunctionDecl& decl) {
    // An empty tuple is dropped so defaults stays null for functions without positional defaults;
    // binding and same_defaults both treat null as having none.
    py::tuple defaults = positional_defaults(decl);
    if (PyTuple_GET_SIZE(defaults.ptr()) > 0) {
        f->defaults = defaults.release().ptr();
    }
    f->kwdefaults = keyword_defaults(f->state, decl).release().ptr();
}

// Compares by identity, item for item, not by equality: two functions match only when their
// default objects are the very same ones. A null on one side matches only a null on the other.
bool same_defaults(const FunctionObject* a, const FunctionObject* b) {
    auto same_tuple = [](PyObject* x, PyObject* y) {
        if (!x || !y) {
            return x == y;
        }
        Py_ssize_t n = PyTuple_GET_SIZE(x);
        if (n != PyTuple_GET_SIZE(y)) {
            return false;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyTuple_GET_ITEM(x, i) != PyTuple_GET_ITEM(y, i)) {
                return false;
            }
        }
        return true;
    };
    auto same_dict = [](PyObject* x, PyObject* y) {
        if (!x || !y) {
            return x == y;
        }
        if (PyDict_GET_SIZE(x) != PyDict_GET_SIZE(y)) {
            return false;
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(x, &pos, &key, &value)) {
            // PyDict_GetItem gives a borrowed value or null, so a key missing from y compares null
            // with a non-null value and fails.
            if (PyDict_GetItem(y, key) != value) {
                return false;
            }
        }
        return true;
    };
    return same_tuple(a->defaults, b->defaults) && same_dict(a->kwdefaults, b->kwdefaults);
}

// Nested definitions get the parent's qualname plus .<locals>.name, so inner inside outer gives
// outer.<locals>.inner; directly under the module body the bare name is used.
py::str derived_qualname(FunctionObject* parent, const char* name) {
    if (parent->code->is_module_body) {
        return py::str(name);
    }
    return py::reinterpret_steal<py::str>(
        PyUnicode_FromFormat("%U.<locals>.%s", parent->qualname, name));
}

FunctionObject* parent_of(const Scope& scope) {
    return as_function(scope.function().ptr());
}

}  // namespace

// Releases the reference taken for each slot name, the traceback code and the annotations kept for
// closures.
FunctionCode::~FunctionCode() {
    for (PyObject* name : slot_names) {
        Py_DECREF(name);
    }
    Py_XDECREF(traceback_code);
    Py_XDECREF(declared_annotations);
}

PyObject* create_module_body(ModuleState* st, PyObject* globals) {
    auto* code = new FunctionCode();
    code->is_module_body = true;
    py::object owner =
        py::reinterpret_steal<py::object>(PyCapsule_New(code, kCodeCapsule, destroy_code));
    if (!owner) {
        delete code;
        throw py::error_already_set();
    }
    // __builtins__ in globals may be a module or a dict; a module is replaced by its dict, and if
    // neither gives a dict the interpreter's current builtins are used. All three are borrowed
    // until Py_XNewRef below.
    PyObject* builtins = PyDict_GetItemWithError(globals, intern(st, "__builtins__"));
    if (!builtins && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (builtins && PyModule_Check(builtins)) {
        builtins = PyModule_GetDict(builtins);
    }
    if (!builtins || !PyDict_Check(builtins)) {
        builtins = PyEval_GetBuiltins();
    }
    FunctionObject* f = allocate(st);
    f->code_owner = owner.release().ptr();
    f->code = code;
    f->globals = Py_NewRef(globals);
    f->builtins = Py_XNewRef(builtins);
    f->name = PyUnicode_FromString("<module>");
    f->qualname = Py_XNewRef(f->name);
    PyObject_GC_Track(f);
    if (!f->name) {
        Py_DECREF(f);
        throw py::error_already_set();
    }
    return reinterpret_cast<PyObject*>(f);
}

py::object make_function(const Scope& scope, const FunctionDecl& decl, const ImplInfo& impl,
                         py::handle qualname) {
    // The enclosing function comes from the scope; null globals mean it was cleared, leaving
    // nothing to define the new function in.
    FunctionObject* parent = parent_of(scope);
    ModuleState* st = parent->state;
    if (!parent->globals) {
        PyErr_SetString(PyExc_RuntimeError, "the enclosing function was cleared");
        throw py::error_already_set();
    }
    // An explicit qualname wins; otherwise it is derived from the parent's.
    py::str qn = qualname ? py::reinterpret_borrow<py::str>(qualname)
                          : derived_qualname(parent, decl.name ? decl.name : "");
    // Validation runs before any function object exists, so a bad declaration leaves only the
    // capsule to free.
    py::object owner = build_code(st, decl, impl, qn);

    FunctionObject* f = allocate(st);
    // fn owns f from here, so any throw below releases it; GC tracking waits until every field is
    // set.
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    f->code_owner = owner.release().ptr();
    f->code = static_cast<FunctionCode*>(PyCapsule_GetPointer(f->code_owner, kCodeCapsule));
    f->globals = Py_NewRef(parent->globals);
    f->builtins = Py_XNewRef(parent->builtins);
    f->name = Py_NewRef(intern(st, decl.name));
    f->qualname = qn.release().ptr();
    // __module__ comes from the globals' __name__; a missing entry leaves module null without
    // raising.
    PyObject* module_name = PyDict_GetItemWithError(f->globals, intern(st, "__name__"));
    if (!module_name && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    f->module = Py_XNewRef(module_name);
    if (decl.doc) {
        f->doc = py::str(decl.doc).release().ptr();
    }
    set_defaults_from(f, decl);
    // Annotations are kept as strings, keyed by interned parameter names, with the return
    // annotation under "return".
    py::dict annotations;
    for (const Param& p : decl.params) {
        if (p.annotation) {
            annotations[intern(st, p.name)] = py::str(p.annotation);
        }
    }
    if (decl.returns) {
        annotations["return"] = py::str(decl.returns);
    }
    f->annotations = annotations.release().ptr();
    PyObject_GC_Track(f);

    // __signature__ is built on first use: most functions are never inspected.
    if (impl.returns == Returns::coroutine) {
        py::handle(st->markcoroutinefunction)(fn);
    }
    return fn;
}

// Templates are cached per pair of implementation pointer and enclosing code, so every closure
// made by one definition inside one enclosing function copies a single template's code, names and
// globals instead of running build_code again.
py::object make_closure(const Scope& scope, const FunctionDecl& decl, const ImplInfo& impl,
                        std::initializer_list<py::handle> captures) {
    FunctionObject* parent = parent_of(scope);
    ModuleState* st = parent->state;
    const std::pair<const void*, const void*> key{reinterpret_cast<const void*>(impl.impl),
                                                  parent->code};
    auto found = st->closure_templates.find(key);
    PyObject* tmpl;
    if (found != st->closure_templates.end()) {
        tmpl = found->second;
    } else {
        py::object made = make_function(scope, decl, impl);
        FunctionObject* m = as_function(made.ptr());
        // The template's annotations are stored on the shared code; closures reach them through
        // annotations_declared.
        m->code->declared_annotations = Py_XNewRef(m->annotations);
        // Another thread may have made it meanwhile; keep the first.
        auto [it, inserted] = st->closure_templates.try_emplace(key, made.ptr());
        // Only a winning insert hands its reference to the cache; a losing one is dropped with
        // made when it leaves scope.
        if (inserted) {
            made.release();
        }
        tmpl = it->second;
    }
    // Holds a reference to the template while its fields are copied.
    py::object keep_template = py::reinterpret_borrow<py::object>(tmpl);
    FunctionObject* t = as_function(tmpl);

    // Captured values go into a fresh tuple in the order given, each with its own reference.
    auto captured =
        py::reinterpret_steal<py::tuple>(PyTuple_New(static_cast<Py_ssize_t>(captures.size())));
    if (!captured) {
        throw py::error_already_set();
    }
    Py_ssize_t i = 0;
    for (py::handle h : captures) {
        PyTuple_SET_ITEM(captured.ptr(), i++, Py_XNewRef(h.ptr()));
    }

    FunctionObject* f = allocate(st);
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    f->code_owner = Py_NewRef(t->code_owner);
    f->code = t->code;
    f->globals = Py_XNewRef(t->globals);
    f->builtins = Py_XNewRef(t->builtins);
    f->name = Py_NewRef(t->name);
    f->qualname = Py_NewRef(t->qualname);
    f->module = Py_XNewRef(t->module);
    f->doc = Py_XNewRef(t->doc);
    // Each closure owns its annotations, as each function a `def` makes does: a copy of the
    // declared ones, made when they are first read.
    f->annotations_declared = t->code->declared_annotations != nullptr;
    f->captures = captured.release().ptr();
    // Defaults are evaluated from the declaration only when it declares any; otherwise defaults
    // and kwdefaults stay null, as on the template.
    if (t->code->declares_defaults) {
        set_defaults_from(f, decl);
    }
    // Only a closure whose default objects are identical to the template's shares its signature;
    // one with fresh default values leaves signature null.
    if (same_defaults(f, t)) {
        // Built once per definition and shared by every closure made with its defaults.
        if (!t->signature && !t->signature_assigned) {
            t->signature = build_signature(t);
            if (!t->signature) {
                throw py::error_already_set();
            }
        }
        f->signature = Py_XNewRef(t->signature);
    }
    if (t->dict && PyDict_GET_SIZE(t->dict) > 0) {
        f->dict = PyDict_Copy(t->dict);  // what markcoroutinefunction set on the template
        if (!f->dict) {
            throw py::error_already_set();
        }
    }
    PyObject_GC_Track(f);
    return fn;
}

}  // namespace loom::detail
