// Test-only module: one of everything the toolkit offers module code, shaped like module code.
#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>

#include "loom/loom.hpp"
#include "probe.hpp"

namespace probe {
namespace {

// The pack functions return their arguments as a tuple, so tests can see how each signature bound
// a call.
py::object pack1(py::object a) {
    return py::make_tuple(a);
}
py::object pack2(py::object a, py::object b) {
    return py::make_tuple(a, b);
}
py::object pack3(py::object a, py::object b, py::object c) {
    return py::make_tuple(a, b, c);
}
py::object pack4(py::object a, py::object b, py::object c, py::object d) {
    return py::make_tuple(a, b, c, d);
}
// rest receives the extra positional arguments and options the extra keywords, as declared at the
// gather def.
py::object gather(py::object first, py::tuple rest, py::dict options) {
    return py::make_tuple(first, rest, options);
}

void annotated(py::object, py::object) {}

// Late binding.
py::object call_helper(loom::Scope g, py::object x) {
    // The name is resolved on every call, so rebinding the module's helper changes what this
    // calls.
    return g["helper"](x);
}
py::object helper(py::object x) {
    return x * py::int_(2);
}
py::object bump(loom::Scope g) {
    // Reads, then writes back, the module global. counter starts at 0, so the first call returns 1
    // and the second returns 2.
    py::object next = g["counter"] + py::int_(1);
    g.set("counter", next);
    return next;
}
py::object builtin_len(loom::Scope g, py::object x) {
    // The module binds no len, so the lookup falls through to the builtin.
    return g["len"](x);
}
// The name's text in a buffer of this frame, whose address the next call reuses.
py::object global_named(loom::Scope g, py::object name) {
    // The pointer passed as the key dies with text when the function returns.
    std::string text = loom::to_str(name);
    return g[text.c_str()];
}
// Calls the module-level `name` with `x` in each way module code spells a call.
py::object call_global(loom::Scope g, py::object name, py::object spelling, py::object x) {
    using namespace pybind11::literals;
    // spelling picks the call form: "keyword" with x = 3 calls name(3, key=3), and "*args" needs
    // an iterable x. An unknown spelling raises ValueError.
    std::string how = loom::to_str(spelling);
    if (how == "no arguments") return g[name]();
    if (how == "object") return g[name](x);
    if (how == "two objects") return g[name](x, x);
    if (how == "object and C++ value") return g[name](x, 2);
    if (how == "keyword") return g[name](x, "key"_a = x);
    if (how == "*args") return g[name](*x);
    if (how == "**kwargs") return g[name](**x);
    if (how == "null object") return g[name](x, py::object());
    throw py::value_error("unknown spelling " + how);
}
// The name's text in a static buffer: the same address, whatever text it holds.
py::object global_named_static(loom::Scope g, py::object name) {
    // snprintf keeps at most 63 characters plus the terminator, so a longer name is looked up by
    // its first 63 characters.
    static char text[64];
    std::string given = loom::to_str(name);
    std::snprintf(text, sizeof text, "%s", given.c_str());
    return g[text];
}
py::object missing_global(loom::Scope g) {
    return g["no_such_name"];
}
py::object import_name(py::object module, py::object name) {
    return loom::import_from(module, name);
}
py::object import_name_if_present(loom::Scope g, py::object module, py::object name) {
    // Both strings are locals, so their c_str pointers stay valid for the whole call.
    std::string module_text = loom::to_str(module);
    std::string name_text = loom::to_str(name);
    return g.host_extra(module_text.c_str(), name_text.c_str());
}
py::object attr_or(loom::Scope g, py::object obj, py::object name, py::object fallback) {
    std::string name_text = loom::to_str(name);
    return g.attr_or(obj, name_text.c_str(), fallback);
}
py::object takes_keyword(loom::Scope g, py::object function, py::object name) {
    std::string name_text = loom::to_str(name);
    return py::bool_(g.takes_keyword(function, name_text.c_str()));
}

// Closures.
py::object add(loom::Scope g, py::object x) {
    // make_adder(5) returns an add for which add(2) gives 7.
    return x + g.captured(0);
}
py::object make_adder(loom::Scope g, py::object n) {
    return g.closure({.name = "add", .params = {loom::arg("x").ann("int")}, .returns = "int"}, add,
                     {n});
}
py::object step(loom::Scope g, py::object by) {
    return g.captured(0) + by;
}
py::object make_stepper(loom::Scope g, py::object start, py::object by) {
    // start is captured and by becomes the default of the parameter: make_stepper(10, 1)() gives
    // 11, and the same closure called with 5 gives 15.
    return g.closure({.name = "step", .params = {loom::arg("by", by)}}, step, {start});
}

// Tracebacks.
py::object fail_with(py::object exc) {
    loom::raise(exc);
}
py::object call_through(py::object fn, py::object arg) {
    return fn(arg);
}
py::object fail_cpp(py::object message) {
    // Throws a C++ exception rather than a Python error, so the traceback tests see one cross the
    // boundary.
    throw std::runtime_error(py::str(message));
}

// Values.
py::object value_op(py::object op, py::object x) {
    // For "list", the second element reports identity; it is False even for list input, since
    // to_list always copies.
    std::string name = py::str(op);
    if (name == "truthy") return py::bool_(loom::truthy(x));
    if (name == "format") return loom::format_default(x);
    if (name == "str") return loom::to_str(x);
    if (name == "list") {
        py::list copy = loom::to_list(x);
        return py::make_tuple(copy, py::bool_(copy.is(x)));
    }
    if (name == "int") return loom::to_int(x);
    if (name == "round") return loom::round(x);
    if (name == "lower") return loom::lower(x);
    if (name == "repr") return loom::repr(x);
    // x is a (container, item) pair: ([1, 2], 2) gives True.
    if (name == "contains") return py::bool_(loom::contains(x[py::int_(0)], x[py::int_(1)]));
    if (name == "nonempty_text") return py::bool_(loom::is_nonempty_text(x));
    throw py::value_error("unknown op " + name);
}

// Threads.
py::object blocking_sum(py::object a, py::object b) {
    // The casts need the GIL, so they run before it is released. The loop then touches only C++
    // values. With a = 3 and b = 4, the 500 odd i each add 7, giving 3500, and 3500 / 500 = 7,
    // which is a + b.
    long long x = a.cast<long long>(), y = b.cast<long long>();
    long long total = 0;
    {
        py::gil_scoped_release released;
        for (long long i = 0; i < 1000; ++i) {
            total += (x + y) * (i % 2);
        }
        total /= 500;
    }
    return py::int_(total);
}

// Coroutines and generators.
loom::Coro add_later(loom::Scope g, py::object a, py::object b) {
    // A zero sleep hands control to the event loop once before the sum is returned.
    co_await loom::call_method(g["asyncio"], "sleep", 0);
    co_return a + b;
}
loom::Coro echo_later(py::object a) {
    co_return a;
}
// Returns a coroutine whose frame went to another owner: the call fails.
loom::Coro handed_over(py::object a) {
    loom::Coro made = echo_later(std::move(a));
    loom::Coro taken = std::move(made);
    return made;  // NOLINT(bugprone-use-after-move)
}
// Awaits `awaitable`, then raises `error` unless it is None.
loom::Coro await_then_raise(loom::Scope /*g*/, py::object awaitable, py::object error) {
    // The awaited value is returned only when error is None.
    py::object value = co_await awaitable;
    if (!error.is_none()) {
        loom::raise(error);
    }
    co_return value;
}
loom::Coro wait_captured(loom::Scope g) {
    co_await loom::call_method(g["asyncio"], "sleep", 0);
    co_return g.captured(0);
}
// Each call to wait returns a new coroutine that gives the captured value after one turn of the
// loop.
py::object make_waiter(loom::Scope g, py::object value) {
    return g.closure({.name = "wait"}, wait_captured, {value});
}
loom::Gen count_up(py::object n) {
    long count = n.cast<long>();
    for (long i = 0; i < count; ++i) {
        co_yield py::int_(i);
    }
}

void body(loom::Module& m) {
    using loom::arg, loom::kw, loom::star_args, loom::star_kwargs;
    const loom::Scope& g = m.scope();
    m.bind("asyncio", py::module_::import("asyncio"));
    m.bind("Optional", m.import_from("typing", "Optional"));
    // The module binds no name object, so this calls the builtin and makes a fresh sentinel
    // distinct from None. It must be bound before kwonly reads it as a default.
    m.bind("_UNSET", g["object"]());
    m.bind("counter", py::int_(0));

    m.def({.name = "one", .params = {arg("a")}}, pack1);
    m.def({.name = "two", .params = {arg("a"), arg("b")}}, pack2);
    m.def({.name = "three", .params = {arg("a"), arg("b"), arg("c")}}, pack3);
    // pack2 with b defaulting to 1: opt(5) gives (5, 1).
    m.def({.name = "opt", .params = {arg("a"), arg("b", py::int_(1))}}, pack2);
    // k is keyword-only, so it is passed as kwo(1, k=2) and arrives as pack2's second argument.
    m.def({.name = "kwo", .params = {arg("a"), kw("k")}}, pack2);
    m.def({.name = "kwo_pair", .params = {kw("k"), kw("j")}}, pack2);
    m.def({.name = "kwonly",
           .params = {arg("a"), arg("b", py::int_(2)), kw("k"), kw("flag", g["_UNSET"])},
           .doc = "Keyword-only parameters with defaults."},
          pack4);
    m.def({.name = "gather", .params = {arg("first"), star_args("rest"), star_kwargs("options")}},
          gather);
    // pack4 receives a, the tuple of extra positionals, k (default None) and the dict of extra
    // keywords, in that order.
    m.def({.name = "mixed",
           .params = {arg("a"), star_args("rest"), kw("k", py::none()), star_kwargs("options")}},
          pack4);
    // The annotation names are bound nowhere in this module; they are kept as text.
    m.def(
        {.name = "annotated",
         .params = {arg("x").ann("OperationResult[IgniteData]"), arg("y", py::int_(1)).ann("int")},
         .returns = "OperationResult",
         .doc = "Annotated as text."},
        annotated);
    m.def({.name = "hinted",
           .params = {arg("x").ann("Optional[int]"), arg("items").ann("list[str]")},
           .returns = "Point"},
          pack2);

    m.def({.name = "helper", .params = {arg("x")}}, helper);
    m.def({.name = "call_helper", .params = {arg("x")}}, call_helper);
    m.def({.name = "bump"}, bump);
    m.def({.name = "builtin_len", .params = {arg("x")}}, builtin_len);
    m.def({.name = "call_global", .params = {arg("name"), arg("spelling"), arg("x")}}, call_global);
    m.def({.name = "missing_global"}, missing_global);
    m.def({.name = "global_named", .params = {arg("name")}}, global_named);
    m.def({.name = "global_named_static", .params = {arg("name")}}, global_named_static);
    m.def({.name = "import_name", .params = {arg("module"), arg("name")}}, import_name);
    m.def({.name = "import_name_if_present", .params = {arg("module"), arg("name")}},
          import_name_if_present);
    m.def({.name = "attr_or", .params = {arg("obj"), arg("name"), arg("fallback")}}, attr_or);
    m.def({.name = "takes_keyword", .params = {arg("function"), arg("name")}}, takes_keyword);

    m.def({.name = "make_adder", .params = {arg("n")}}, make_adder);
    m.def({.name = "make_stepper", .params = {arg("start"), arg("by")}}, make_stepper);

    m.def({.name = "fail_with", .params = {arg("exc")}}, fail_with);
    m.def({.name = "call_through", .params = {arg("fn"), arg("arg")}}, call_through);
    m.def({.name = "fail_cpp", .params = {arg("message")}}, fail_cpp);

    m.def({.name = "value_op", .params = {arg("op"), arg("x")}}, value_op);
    m.def({.name = "blocking_sum", .params = {arg("a"), arg("b")}}, blocking_sum);

    m.def({.name = "add_later", .params = {arg("a"), arg("b")}, .returns = "int"}, add_later);
    m.def({.name = "handed_over", .params = {arg("a")}}, handed_over);
    m.def({.name = "await_then_raise", .params = {arg("awaitable"), arg("error")}},
          await_then_raise);
    m.def({.name = "make_waiter", .params = {arg("value")}}, make_waiter);
    m.def({.name = "count_up", .params = {arg("n")}}, count_up);

    // These run after the bindings above, since the classes' run method reads g["asyncio"].
    define_errors(m);
    define_classes(m);
}

}  // namespace
}  // namespace probe

LOOM_MODULE(_loom_probe, "tests/native/ext/_loom_probe/probe.cpp", probe::body)
