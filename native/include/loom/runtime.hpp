// Toolkit internals: the layout of a function object and of the per-module state. Only the
// toolkit's own .cpp files use these; module code goes through function.hpp, scope.hpp and
// module.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loom/function.hpp"

namespace loom::detail {

struct ModuleState;

// What one `def` statement fixes: parameter layout, the implementation and the code object used
// for traceback entries. Shared by every closure made from the same definition; owned by a
// capsule so its lifetime follows the Python objects that use it.
struct FunctionCode {
    RawImpl impl = nullptr;
    Invoker invoke = nullptr;
    Returns returns = Returns::value;
    bool is_module_body = false;

    // Slots follow CPython's frame layout: positional-or-keyword, keyword-only, *args, **kwargs.
    Py_ssize_t argcount = 0;
    Py_ssize_t kwonlycount = 0;
    bool varargs = false;
    bool varkw = false;
    // Positional-or-keyword parameters only: a call with exactly this many positional arguments
    // (and no keywords) needs no binding. -1 when every call binds.
    Py_ssize_t plain_nargs = -1;
    std::vector<PyObject*> slot_names;     // interned, owned
    std::vector<std::uint8_t> decl_slot;   // declaration index -> slot index
    std::vector<Param::Kind> decl_kinds;   // declaration order
    std::vector<const char*> annotations;  // declaration order, nullptr when none
    const char* return_annotation = nullptr;

    PyObject* traceback_code = nullptr;  // owned
    // What a closure made from this definition reads as __annotations__ until it has its own
    // copy: the template's, which no one else sees (owned).
    PyObject* declared_annotations = nullptr;
    // The declaration has defaults, evaluated anew by each closure's `def`.
    bool declares_defaults = false;
    // The builtin standing for this function in cProfile (profiler.cpp), named by the qualified
    // name it had when first profiled.
    std::string profile_name;
    PyMethodDef profile_def{};

    Py_ssize_t slot_count() const { return argcount + kwonlycount + varargs + varkw; }

    FunctionCode() = default;
    FunctionCode(const FunctionCode&) = delete;
    FunctionCode& operator=(const FunctionCode&) = delete;
    ~FunctionCode();
};

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    FunctionCode* code;  // borrowed from code_owner
    ModuleState* state;  // alive as long as the module, which our type keeps alive
    PyObject* code_owner;
    PyObject* globals;
    PyObject* builtins;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* signature;
    PyObject* captures;
    PyObject* dict;
    PyObject* weakreflist;
    // __signature__ was assigned by hand: changing the defaults leaves it as it is.
    bool signature_assigned;
    // A closure's __annotations__ are its code's declared ones, copied on first read.
    bool annotations_declared;
};

struct ModuleState {
    PyObject* function_type = nullptr;
    PyObject* body = nullptr;  // stands for the module body when code runs at module level
    std::string source_path;   // shown in traceback entries
    unsigned body_line = 0;    // the module body's running statement (0: none yet)

    // From inspect, for __signature__ and coroutine marking.
    PyObject* parameter_cls = nullptr;
    PyObject* signature_cls = nullptr;
    PyObject* empty = nullptr;
    PyObject* kinds[4] = {};  // indexed by Param::Kind
    PyObject* markcoroutinefunction = nullptr;

    // Interned names, keyed by the address of the C string that names them.
    struct InternedName {
        PyObject* name;  // owned
        bool fixed;      // the text is a string literal: its address never names another text
    };
    std::unordered_map<const char*, InternedName> names;
    // The names used lately whose text is fixed, by its address, looked at before `names`
    // (borrowed from it), with the value the name had as a module-level name when a function
    // last read it: valid while the dicts it was read from have not changed since (scope.cpp).
    struct RecentName {
        const char* text = nullptr;
        PyObject* name = nullptr;
        PyObject* globals = nullptr;
        PyObject* builtins = nullptr;  // set when the value came from builtins
        std::uint64_t globals_version = 0;
        std::uint64_t builtins_version = 0;
        PyObject* value = nullptr;  // borrowed from the dict it was read from
    };
    std::array<RecentName, 256> recent_names{};
    // One template function per (inner impl, enclosing definition): what a nested `def` makes
    // once; closures copy from it.
    std::map<std::pair<const void*, const void*>, PyObject*> closure_templates;
    // Registered definitions the module body has placed so far (definitions.hpp).
    std::vector<const void*> placed;

    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept;
    ~ModuleState();
};

ModuleState* module_state(PyObject* module) noexcept;

// Interned str for `text`; borrowed, kept alive by the module state.
PyObject* intern(ModuleState* state, const char* text);
// The module-level name `text` as function `f` sees it: its globals, then builtins; nullptr
// without an error when neither has it.
PyObject* find_global(FunctionObject* f, const char* text);

inline FunctionObject* as_function(PyObject* fn) noexcept {
    return reinterpret_cast<FunctionObject*>(fn);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames);
// The call itself, unseen by profilers.
PyObject* call_unprofiled(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);
// The call with the events profilers see for a builtin (profiler.cpp); `watching` says who
// watches (cpython_private.h).
PyObject* call_profiled(int watching, PyObject* self, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames);

// One step of a coroutine or generator that loom function `fn` made, between the events
// profilers see for a call of `fn` (profiler.cpp).
using Step = PySendResult (*)(void* context, PyObject** out);
PySendResult step_profiled(int watching, PyObject* fn, Step step, void* context, PyObject** out);

// inspect.Signature from the declaration and the function's current defaults.
PyObject* build_signature(FunctionObject* f);

// Creates the function type for one module (called from the module body machinery).
PyObject* create_function_type(PyObject* module);

// A function object standing for the module body (never callable).
PyObject* create_module_body(ModuleState* state, PyObject* globals);

}  // namespace loom::detail
