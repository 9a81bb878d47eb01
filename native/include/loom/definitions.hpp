// A function is declared and registered in one place: beside its implementation.
//
//     py::object fail(loom::Scope g, py::object code, py::object message) { ... }
//     LOOM_DEF("_fail", fail, .params = {loom::arg("code").ann("ErrorCode"),
//                                        loom::arg("message").ann("str")},
//              .returns = "OperationResult");
//     LOOM_METHOD("IgniteService", "execute", execute, .params = {loom::arg("self"), ...});
//
// The declaration after the implementation is the rest of a loom::FunctionDecl; it is built when
// the module body places the definition, so defaults are evaluated once, at that moment, and may
// read module names through `g` (`loom::kw("mode", g["_UNSET"])`).
//
//     void define_settings(const loom::Module& m) { m.bind("Settings", loom::dataclass(...)); }
//     LOOM_BIND("Settings", define_settings);
//
// The module body places the definitions in its own order, by name:
//     m.define({"_client_runtime_version", "_fail", ...});
//     m.define_class({.name = "IgniteService"}, {"__init__", "execute"});
// A name with no registered definition, or a registered definition the body never places, fails
// the import.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "loom/function.hpp"
#include "loom/scope.hpp"

namespace loom {
class Module;
}

namespace loom::detail {

enum class DefinitionKind : unsigned char { function, staticmethod, classmethod, binding };

struct Registration {
    using Declare = FunctionDecl (*)(const Scope& g);
    using Bind = void (*)(const Module& m);

    Registration(const char* owner, const char* name, DefinitionKind kind, Declare declare,
                 ImplInfo impl, unsigned line);
    Registration(const char* name, Bind bind, unsigned line);

    const char* owner;  // the class's qualname, or nullptr at module level
    const char* name;
    DefinitionKind kind;
    unsigned line;  // where it is written: the line a failure while placing it shows
    Declare declare = nullptr;
    ImplInfo impl{};
    Bind bind = nullptr;  // a binding: makes and binds `name` itself
};

// This module's registrations (each extension module links its own copy of the toolkit).
const std::vector<const Registration*>& registrations();

// The registration `owner.name`, marked as placed; ImportError-worthy error when missing.
const Registration& place(const Scope& scope, const char* owner, const char* name);
// Fails when a registration was never placed during this module body run.
void check_all_placed(const Scope& scope);

}  // namespace loom::detail

#define LOOM_DETAIL_CONCAT2(a, b) a##b
#define LOOM_DETAIL_CONCAT(a, b) LOOM_DETAIL_CONCAT2(a, b)
// Registrations are named by __COUNTER__: a unity build puts several files in one unit, where two
// registrations may sit on the same line number.
#define LOOM_DETAIL_REGISTER(OWNER, NAME, KIND, IMPL, ...)                                         \
    static const ::loom::detail::Registration LOOM_DETAIL_CONCAT(loom_registration_, __COUNTER__)( \
        OWNER, NAME, ::loom::detail::DefinitionKind::KIND,                                         \
        []([[maybe_unused]] const ::loom::Scope& g) {                                              \
            return ::loom::FunctionDecl{.name = NAME, __VA_ARGS__};                                \
        },                                                                                         \
        ::loom::detail::describe(IMPL), __LINE__)

// A module-level function.
#define LOOM_DEF(NAME, IMPL, ...) LOOM_DETAIL_REGISTER(nullptr, NAME, function, IMPL, __VA_ARGS__)
// Any other module-level binding placed by name (a class, a dataclass): FN(const loom::Module&)
// makes it and binds it under NAME.
#define LOOM_BIND(NAME, FN)                                                                        \
    static const ::loom::detail::Registration LOOM_DETAIL_CONCAT(loom_registration_, __COUNTER__)( \
        NAME, FN, __LINE__)
// A method of the class `owner` (its qualname), plain, static or class method.
#define LOOM_METHOD(OWNER, NAME, IMPL, ...) \
    LOOM_DETAIL_REGISTER(OWNER, NAME, function, IMPL, __VA_ARGS__)
#define LOOM_STATICMETHOD(OWNER, NAME, IMPL, ...) \
    LOOM_DETAIL_REGISTER(OWNER, NAME, staticmethod, IMPL, __VA_ARGS__)
#define LOOM_CLASSMETHOD(OWNER, NAME, IMPL, ...) \
    LOOM_DETAIL_REGISTER(OWNER, NAME, classmethod, IMPL, __VA_ARGS__)
