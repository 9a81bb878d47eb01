// A module body run by multi-phase initialisation (PEP 489), statement by statement:
//
//     static void body(loom::Module& m) {
//         auto Phase = m.import_from("tide_loom_kernel.domain.enums", "Phase");
//         m.bind("Phase", Phase);
//         m.bind("_UNSET", m.scope()["object"]());
//         m.def({.name = "_fail", .params = {...}}, fail);
//     }
//     LOOM_MODULE(ignite, "kernel/tide_loom_kernel/application/ignite/ignite.cpp", body)
//
// An exception escaping the body is the import's own exception (not wrapped), the module is not
// left in sys.modules, and the next import runs the whole body again. Its traceback ends in an
// entry "<module>" of the module's source path, at the line of the statement that failed: the
// import table, a placed definition's declaration or a bind (a failure while computing a bound
// value shows the statement before). Per-module state lives in the module object (its dict and
// module state), never in C++ statics.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <source_location>

#include "loom/definitions.hpp"
#include "loom/function.hpp"
#include "loom/scope.hpp"

namespace loom {
namespace py = pybind11;

class Module;
struct ClassDecl;

// One row of a module's import table:
//     {.module = "asyncio"}                          import asyncio
//     {.module = "socket", .as = "_socket"}          import socket as _socket
//     {.module = "typing", .names = {"Any"}}         from typing import Any
//     {.module = "m", .names = {"a", "b as c"}}      from m import a, b as c
// `import a.b` binds `a`, as Python does.
struct Import {
    const char* module = nullptr;
    std::initializer_list<const char*> names{};
    const char* as = nullptr;
};

namespace detail {
using ModuleBody = void (*)(Module&);
int run_module_body(PyObject* module, const char* source_path, ModuleBody body) noexcept;
int module_traverse(PyObject* module, visitproc visit, void* arg);
int module_clear(PyObject* module);
void module_free(void* module);
}  // namespace detail

class Module {
  public:
    py::module_ object() const { return module_; }
    py::dict globals() const;
    // Scope of the module body: g["name"] reads the module dict, closures made from it are
    // module-level functions.
    const Scope& scope() const { return scope_; }

    // `from module import name`; returns the object and binds nothing.
    py::object import_from(const char* module, const char* name) const;

    void bind(const char* name, py::handle value,
              std::source_location where = std::source_location::current()) const;

    // The module's import table, in order; a missing module or name fails the import with
    // Python's own error.
    void imports(std::initializer_list<Import> table,
                 std::source_location where = std::source_location::current()) const;
    // `logger = logging.getLogger(__name__)`
    void bind_logger(std::source_location where = std::source_location::current()) const;
    // `_background_tasks = set()`: the tasks loom::spawn keeps until they end.
    void bind_background_tasks(std::source_location where = std::source_location::current()) const;
    // `_HOST_EXTRAS = {}`: where g.host_extra keeps each host extra it looked up, so the module
    // looks each one up once (imports nothing by name for it afterwards).
    void bind_host_extras(std::source_location where = std::source_location::current()) const;

    // Places registered definitions (definitions.hpp) in this order, each bound under its name.
    void define(std::initializer_list<const char*> names) const;
    // `class decl.name: ...` with the registered methods in this order; bound and returned.
    py::object define_class(const ClassDecl& decl, std::initializer_list<const char*> methods,
                            std::source_location where = std::source_location::current()) const;

    // `def`: makes the function and binds it under decl.name.
    template <class Impl>
    py::object def(const FunctionDecl& decl, Impl impl) const {
        at(decl.where.line());
        py::object fn = detail::make_function(scope_, decl, detail::describe(impl));
        store(decl.name, fn);
        return fn;
    }

  private:
    void bind_import(const Import& row) const;
    // The body's statement at `line` is running: the line its failure shows.
    void at(unsigned line) const;
    void store(const char* name, py::handle value) const;

    friend int detail::run_module_body(PyObject*, const char*, detail::ModuleBody) noexcept;
    Module(py::module_ module, Scope scope)
        : module_(std::move(module)), scope_(std::move(scope)) {}

    py::module_ module_;
    Scope scope_;
};

}  // namespace loom

#define LOOM_MODULE(name, source_path, body)                                        \
    static int loom_exec_##name(PyObject* module) {                                 \
        return ::loom::detail::run_module_body(module, source_path, body);          \
    }                                                                               \
    static PyModuleDef_Slot loom_slots_##name[] = {                                 \
        {Py_mod_exec, reinterpret_cast<void*>(&loom_exec_##name)},                  \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
        {0, nullptr}};                                                              \
    static PyModuleDef loom_def_##name = {PyModuleDef_HEAD_INIT,                    \
                                          #name,                                    \
                                          nullptr,                                  \
                                          sizeof(void*),                            \
                                          nullptr,                                  \
                                          loom_slots_##name,                        \
                                          ::loom::detail::module_traverse,          \
                                          ::loom::detail::module_clear,             \
                                          ::loom::detail::module_free};             \
    PyMODINIT_FUNC PyInit_##name() {                                                \
        return PyModuleDef_Init(&loom_def_##name);                                  \
    }
