// A plain class on a base with a metaclass, and a frozen slotted dataclass.
#include "probe.hpp"

namespace probe {
namespace {

py::object describe(loom::Scope g, py::object self, py::object x) {
    // Returns (self.kind, x); kind is the class attribute that service_body sets.
    return py::make_tuple(g.attr(self, "kind"), x);
}
py::object version() {
    return py::str("1.0");
}
loom::Coro run(loom::Scope g, py::object self, py::object x) {
    // Yields to the event loop once before building the same tuple as describe.
    co_await loom::call_method(g["asyncio"], "sleep", 0);
    co_return py::make_tuple(g.attr(self, "kind"), x);
}
py::object inner_name(loom::Scope g) {
    return g.captured(0);
}
py::object make_inner(loom::Scope g, py::object self) {
    // Captures self in slot 0; calling the returned inner gives back that self.
    return g.closure({.name = "inner"}, inner_name, {self});
}
py::object total(loom::Scope g, py::object self) {
    // Uses Python addition, so Point(1, 2).total() gives 3.
    return g.attr(self, "x") + g.attr(self, "y");
}

void service_body(loom::ClassBody& c) {
    using loom::arg;
    c.attr("kind", py::str("service"));
    c.def({.name = "describe", .params = {arg("self"), arg("x").ann("int")}, .returns = "tuple"},
          describe);
    c.staticmethod({.name = "version"}, version);
    c.def({.name = "run", .params = {arg("self"), arg("x")}}, run);
    c.def({.name = "make_inner", .params = {arg("self")}}, make_inner);
}

void point_body(loom::ClassBody& c) {
    c.field("x", "int");
    // Giving y the default 0 lets Point(1) work and leaves x as the one required field.
    c.field("y", "int", py::int_(0));
    c.def({.name = "total", .params = {loom::arg("self")}, .returns = "int"}, total);
}

}  // namespace

void define_classes(loom::Module& m) {
    py::object ABC = m.import_from("abc", "ABC");
    m.bind("Service", loom::new_class(m, {.name = "Service", .bases = {ABC}, .doc = "A service."},
                                      service_body));
    py::object Point = loom::new_class(m, {.name = "Point"}, point_body);
    // Binds the class that loom::dataclass returns, not Point itself.
    m.bind("Point", loom::dataclass(Point, {.frozen = true, .slots = true}));
}

}  // namespace probe
