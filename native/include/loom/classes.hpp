// Classes as Python makes them. Plain classes go through types.new_class, so a base with a
// metaclass works; methods are loom functions with qualname "Class.method".
//
//     py::object Service = loom::new_class(m, {.name = "IgniteService", .bases = {Base}},
//                                          [](loom::ClassBody& c) {
//         c.attr("retries", py::int_(3));
//         c.def({.name = "execute", .params = {loom::arg("self"), loom::arg("request")}}, execute);
//         c.staticmethod({.name = "version"}, version);
//     });
//     m.bind("IgniteService", Service);
//
//     py::object Point = loom::new_class(m, {.name = "Point"}, [](loom::ClassBody& c) {
//         c.field("x", "int");
//         c.field("y", "int", py::int_(0));
//     });
//     m.bind("Point", loom::dataclass(Point, {.frozen = true, .slots = true}));
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "loom/function.hpp"
#include "loom/module.hpp"
#include "loom/scope.hpp"

namespace loom {
namespace py = pybind11;

// A class's declaration: what `class name(bases, **kwds):` fixes.
struct ClassDecl {
    const char* name = nullptr;
    std::vector<py::object> bases{};
    py::object kwds{};  // class keywords (metaclass=..., ...), a dict or null
    const char* doc = nullptr;
};

// The class namespace while the body runs.
class ClassBody {
  public:
    // A method; qualname "Class.<name>".
    template <class Impl>
    py::object def(const FunctionDecl& decl, Impl impl) {
        return add(decl,
                   detail::make_function(scope_, decl, detail::describe(impl), qualname(decl)));
    }
    // A method wrapped in staticmethod / classmethod.
    template <class Impl>
    py::object staticmethod(const FunctionDecl& decl, Impl impl) {
        return wrap("staticmethod", decl,
                    detail::make_function(scope_, decl, detail::describe(impl), qualname(decl)));
    }
    template <class Impl>
    py::object classmethod(const FunctionDecl& decl, Impl impl) {
        return wrap("classmethod", decl,
                    detail::make_function(scope_, decl, detail::describe(impl), qualname(decl)));
    }

    // Places registered methods (definitions.hpp) in this order.
    void define(std::initializer_list<const char*> names);

    // Class attribute.
    void attr(const char* name, py::handle value);
    // Annotated field (dataclass field); the annotation is kept as text.
    void field(const char* name, const char* annotation);
    void field(const char* name, const char* annotation, py::handle default_value);

    py::object ns() const { return ns_; }
    py::str qualname() const { return qualname_; }
    const Scope& scope() const { return scope_; }

    ClassBody(const Scope& scope, py::object ns, py::str qualname);

  private:
    py::str qualname(const FunctionDecl& decl) const;
    py::object add(const FunctionDecl& decl, py::object fn);
    py::object wrap(const char* kind, const FunctionDecl& decl, py::object fn);

    Scope scope_;
    py::object ns_;
    py::str qualname_;
    py::object annotations_;
};

namespace detail {
using ClassBodyFn = void (*)(void* context, ClassBody& body);
py::object new_class(const Scope& scope, const ClassDecl& decl, ClassBodyFn fn, void* context);
}  // namespace detail

// types.new_class(name, bases, kwds, exec_body) with __module__ and __qualname__ set;
// `body(ClassBody&)` fills the namespace.
template <class Body>
py::object new_class(const Scope& scope, const ClassDecl& decl, Body&& body) {
    auto run = [&body](ClassBody& c) {
        body(c);
    };
    using Run = decltype(run);
    return detail::new_class(
        scope, decl, [](void* context, ClassBody& c) { (*static_cast<Run*>(context))(c); }, &run);
}
template <class Body>
py::object new_class(const Module& m, const ClassDecl& decl, Body&& body) {
    return new_class(m.scope(), decl, std::forward<Body>(body));
}

// dataclasses.dataclass(cls, ...) with exactly the flags given; returns the class dataclass
// returns (a new one with slots=True: bind that one).
struct DataclassFlags {
    std::optional<bool> init{};
    std::optional<bool> repr{};
    std::optional<bool> eq{};
    std::optional<bool> order{};
    std::optional<bool> unsafe_hash{};
    std::optional<bool> frozen{};
    std::optional<bool> match_args{};
    std::optional<bool> kw_only{};
    std::optional<bool> slots{};
    std::optional<bool> weakref_slot{};
};
py::object dataclass(py::handle cls, const DataclassFlags& flags = {});

}  // namespace loom
