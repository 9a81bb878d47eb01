// Module bodies under multi-phase initialisation, and the per-module state they build.
#include <Python.h>

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>
#include <cstring>
#include <string>

#include "cpython_private.h"
#include "loom/coro.hpp"
#include "loom/imports.hpp"
#include "loom/module.hpp"
#include "loom/runtime.hpp"
#include "loom/state.hpp"
#include "source_code.hpp"

namespace loom {
namespace detail {

int ModuleState::traverse(visitproc visit, void* arg) const {
    // This visits the objects the state owns. The interned names are not visited.
    Py_VISIT(function_type);
    Py_VISIT(body);
    Py_VISIT(parameter_cls);
    Py_VISIT(signature_cls);
    Py_VISIT(empty);
    for (PyObject* kind : kinds) {
        Py_VISIT(kind);
    }
    Py_VISIT(markcoroutinefunction);
    for (const auto& entry : closure_templates) {
        Py_VISIT(entry.second);
    }
    return 0;
}

// Interned names stay until the state is freed: they hold nothing and closures being torn
// down may still format an error with them.
void ModuleState::clear() noexcept {
    Py_CLEAR(function_type);
    Py_CLEAR(body);
    Py_CLEAR(parameter_cls);
    Py_CLEAR(signature_cls);
    Py_CLEAR(empty);
    for (PyObject*& kind : kinds) {
        Py_CLEAR(kind);
    }
    Py_CLEAR(markcoroutinefunction);
    // The map is moved out before its references are dropped. A Py_DECREF can run arbitrary code,
    // and code that reaches this state finds an empty map rather than one in the middle of
    // iteration.
    auto templates = std::move(closure_templates);
    closure_templates.clear();
    for (auto& entry : templates) {
        Py_DECREF(entry.second);
    }
}

ModuleState::~ModuleState() {
    // clear() runs first; the interned names go last, as the comment above clear() requires.
    clear();
    for (auto& entry : names) {
        Py_DECREF(entry.second.name);
    }
}

ModuleState* module_state(PyObject* module) noexcept {
    // The module's state block holds a single pointer to a heap-allocated ModuleState. That
    // pointer is null before run_module_body sets it and after module_free.
    void* raw = PyModule_GetState(module);
    return raw ? *static_cast<ModuleState**>(raw) : nullptr;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* st = module_state(module);
    // Traverse and clear accept a module with no state yet, or none left.
    return st ? st->traverse(visit, arg) : 0;
}

int module_clear(PyObject* module) {
    if (ModuleState* st = module_state(module)) {
        st->clear();
    }
    return 0;
}

void module_free(void* module) {
    // PyModule_GetState can set an error. That error is cleared because this callback cannot
    // report one.
    void* raw = PyModule_GetState(static_cast<PyObject*>(module));
    if (!raw) {
        PyErr_Clear();
        return;
    }
    auto** slot = static_cast<ModuleState**>(raw);
    // The pointer is nulled so module_state returns null for this module from then on.
    delete *slot;
    *slot = nullptr;
}

namespace {

PyObject* new_ref_attr(py::handle obj, const char* name) {
    return py::getattr(obj, name).release().ptr();
}

void build_state(ModuleState* st, PyObject* module, const char* source_path) {
    st->source_path = source_path;
    // This sets up loom_call_watchers, which the profiler checks read on every call, before any
    // function of this module can be called.
    loom_watch_calls();
    // Fields are filled one at a time. If a step throws, the ones already set stay in the state,
    // and clear() and the destructor release them.
    st->function_type = create_function_type(module);
    if (!st->function_type) {
        throw py::error_already_set();
    }
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    st->parameter_cls = Py_NewRef(parameter.ptr());
    st->signature_cls = new_ref_attr(inspect, "Signature");
    st->empty = new_ref_attr(parameter, "empty");
    st->kinds[static_cast<int>(Param::Kind::positional)] =
        new_ref_attr(parameter, "POSITIONAL_OR_KEYWORD");
    st->kinds[static_cast<int>(Param::Kind::keyword_only)] =
        new_ref_attr(parameter, "KEYWORD_ONLY");
    st->kinds[static_cast<int>(Param::Kind::var_positional)] =
        new_ref_attr(parameter, "VAR_POSITIONAL");
    st->kinds[static_cast<int>(Param::Kind::var_keyword)] = new_ref_attr(parameter, "VAR_KEYWORD");
    st->markcoroutinefunction = new_ref_attr(inspect, "markcoroutinefunction");
    // The body is made last, from the completed state and the module's dict.
    st->body = create_module_body(st, PyModule_GetDict(module));
}

// The traceback entry of a failed body: its source path at the statement that was running.
void add_body_traceback(PyObject* module) noexcept {
    ModuleState* st = module_state(module);
    // A body_line of 0 means no statement has been recorded yet, so no entry is added.
    if (!st || st->body_line == 0) {
        return;
    }
    // The import error is set aside while the code object and frame are made. A failure there is
    // cleared, and the original error is restored unchanged.
    PyObject* exc = PyErr_GetRaisedException();
    PyCodeObject* code =
        new_source_code(st->source_path.c_str(), "<module>", static_cast<int>(st->body_line));
    PyFrameObject* frame =
        code ? PyFrame_New(PyThreadState_Get(), code, PyModule_GetDict(module), nullptr) : nullptr;
    Py_XDECREF(code);
    if (!frame) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
    if (frame) {
        // PyTraceBack_Here adds the frame to the traceback of the error that was just restored.
        // The entry shows source_path at body_line.
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

}  // namespace

int run_module_body(PyObject* module, const char* source_path, ModuleBody body) noexcept {
    try {
        void* raw = PyModule_GetState(module);
        if (!raw) {
            return -1;
        }
        auto** slot = static_cast<ModuleState**>(raw);
        *slot = new ModuleState();
        learn_checked_entries();
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        init_coroutine_types(m);
        init_state_type(m);
        build_state(*slot, module, source_path);
        Module running(m, ScopeAccess::make((*slot)->body));
        body(running);
        check_all_placed(running.scope());
        return 0;
    } catch (py::error_already_set& e) {
        // In both catch paths the Python error indicator is left set before add_body_traceback
        // runs, and the function returns -1 as the import's failure.
        e.restore();
    } catch (...) {
        // Module boundary: any C++ exception becomes the import's Python error.
        py::detail::try_translate_exceptions();
    }
    add_body_traceback(module);
    return -1;
}

}  // namespace detail

py::dict Module::globals() const {
    return py::reinterpret_borrow<py::dict>(PyModule_GetDict(module_.ptr()));
}

py::object Module::import_from(const char* module, const char* name) const {
    return scope_.import_from(module, name);
}

void Module::at(unsigned line) const {
    // This records the line that add_body_traceback reports if what follows fails.
    detail::module_state(module_.ptr())->body_line = line;
}

void Module::bind(const char* name, py::handle value, std::source_location where) const {
    at(where.line());
    store(name, value);
}

void Module::store(const char* name, py::handle value) const {
    detail::ModuleState* st = detail::module_state(module_.ptr());
    // intern() keys names by the address of their text, so `name` must be text with static storage
    // duration, such as a string literal.
    if (PyDict_SetItem(PyModule_GetDict(module_.ptr()), detail::intern(st, name), value.ptr()) <
        0) {
        throw py::error_already_set();
    }
}

// A row with no names is a plain `import`. Otherwise each name may read "x as y": x is imported
// from the module and bound as y. The whole table shares one line, so a failure in any row reports
// the line of the call.
void Module::imports(std::initializer_list<Import> table, std::source_location where) const {
    at(where.line());
    for (const Import& row : table) {
        if (row.names.size() == 0) {
            bind_import(row);
            continue;
        }
        for (const char* name : row.names) {
            const char* as = std::strstr(name, " as ");
            if (as == nullptr) {
                store(name, import_from(row.module, name));
                continue;
            }
            std::string original(name, as);
            // as + 4 skips " as " and still points into the original literal, so store() can
            // intern it. For "path as p", "path" is imported and bound as "p".
            store(as + 4, import_from(row.module, original.c_str()));
        }
    }
}

// Like `import a.b`, this loads a.b but binds only the top-level name. For "os.path", os.path is
// imported first and then "os" is bound to the os module.
void Module::bind_import(const Import& row) const {
    py::module_ imported = py::module_::import(row.module);
    if (row.as != nullptr) {
        store(row.as, imported);
        return;
    }
    const char* dot = std::strchr(row.module, '.');
    if (dot == nullptr) {
        store(row.module, imported);
        return;
    }
    // Not through store(): names are interned by the address of their text, and this one is
    // a temporary.
    std::string top(row.module, dot);
    globals()[py::str(top)] = py::module_::import(top.c_str());
}

void Module::bind_logger(std::source_location where) const {
    at(where.line());
    // This needs `logging` and `__name__` already bound in the module scope.
    store("logger", scope_["logging"].attr("getLogger")(scope_["__name__"]));
}

void Module::bind_background_tasks(std::source_location where) const {
    at(where.line());
    store("_background_tasks", py::set());
}

void Module::bind_host_extras(std::source_location where) const {
    at(where.line());
    store("_HOST_EXTRAS", py::dict());
}

void Module::define(std::initializer_list<const char*> names) const {
    for (const char* name : names) {
        // A binding registration binds itself. Any other registration becomes a function made from
        // its declaration and implementation and stored under the name. Each registration's own
        // line is recorded first, so a failure points there.
        const detail::Registration& r = detail::place(scope_, nullptr, name);
        at(r.line);
        if (r.kind == detail::DefinitionKind::binding) {
            r.bind(*this);
            continue;
        }
        store(name, detail::make_function(scope_, r.declare(scope_), r.impl));
    }
}

}  // namespace loom
