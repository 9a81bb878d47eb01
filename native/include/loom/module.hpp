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
// left in sys.modules, and the next import runs the whole body again. Per-module state lives in
// the module object (its dict and module state), never in C++ statics.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "loom/function.hpp"
#include "loom/scope.hpp"

namespace loom {
namespace py = pybind11;

class Module;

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

    void bind(const char* name, py::handle value) const;

    // `def`: makes the function and binds it under spec.name.
    template <class Impl>
    py::object def(const Spec& spec, Impl impl) const {
        py::object fn = detail::make_function(scope_, spec, detail::describe(impl));
        bind(spec.name, fn);
        return fn;
    }

  private:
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
