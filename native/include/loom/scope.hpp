// What a function body uses to reach the names around it, as Python code does: module-level
// names bound late (read from the function's __globals__ at the moment of use, then builtins),
// state written back to the module, references captured by a closure, and imports made inside
// the function.
//
//     static py::object call_later(loom::Scope g, py::object delay) {
//         auto loop = g["asyncio"].attr("get_running_loop")();
//         g.set("_last_delay", delay);
//         ...
//     }
//
// A Scope holds a strong reference to the function being run (which keeps its module dict and
// module state alive), so it is cheap to copy and safe to keep as a coroutine parameter: a
// coroutine frame registers it for garbage collection like any py::object parameter.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>

#include "loom/global.hpp"

namespace loom {
namespace py = pybind11;

struct FunctionDecl;
class State;

namespace detail {
class FramePromise;
struct ImplInfo;
struct ScopeAccess;
}  // namespace detail

class Scope : private py::object {
  public:
    // Module-level name: the function's globals, then builtins, else NameError.
    Global operator[](const char* name) const;
    Global operator[](py::handle name) const;

    // Rebinds a module-level name (what `global x; x = value` does).
    void set(const char* name, py::handle value) const;

    // The index-th reference the running closure was created with.
    py::object captured(std::size_t index) const;

    // An inner function (`def inner(...)` inside this one), created anew on every call with
    // qualname "<this qualname>.<locals>.<name>". Defined in function.hpp, which includes this
    // header (never the other way round); loom/loom.hpp gives both.
    template <class Impl>
    py::object closure(const FunctionDecl& decl, Impl impl,
                       std::initializer_list<py::handle> captures = {}) const;

    // `from module import name`, made at the moment of the call.
    py::object import_from(const char* module, const char* name) const;
    // A name a host may offer beyond what every host has (a host extra): `from module import
    // name`, or None where the module or the name is missing (ImportError), so the caller's own
    // way applies. A module that binds `_HOST_EXTRAS` (m.bind_host_extras()) looks each one up
    // once and keeps the answer there under "module.name".
    py::object host_extra(const char* module, const char* name) const;
    // Whether `function` takes the keyword `name` (by name or through **kwargs; a model class not
    // built yet, by its declared fields); false when its signature cannot be read. A keyword only
    // some hosts know is passed where it is taken.
    bool takes_keyword(py::handle function, const char* name) const;
    // `import module` inside the function: the module (a dotted name gives that submodule),
    // whatever sys.modules holds at that moment.
    py::object import_module(const char* module) const;

    // Interned str, made once per module.
    py::str name(const char* text) const;

    // getattr(obj, name) with the name interned once per module: `self.kind`.
    py::object attr(py::handle obj, const char* name) const;
    // getattr(obj, name, fallback): the fallback only where obj has no such attribute
    // (AttributeError); any other error goes on.
    py::object attr_or(py::handle obj, const char* name, py::handle fallback) const;

    py::dict globals() const;
    py::object function() const;

  private:
    friend class detail::FramePromise;  // registers a Scope parameter for GC like a py::object
    friend class State;                 // visits its scope for GC
    friend struct detail::ScopeAccess;
    explicit Scope(py::object fn) : py::object(std::move(fn)) {}
    PyObject* checked() const;
};

}  // namespace loom
