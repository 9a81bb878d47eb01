// Test-only module: a function Typer registers as a command, with typer.Option/typer.Argument
// defaults evaluated once by the module body.
#include <pybind11/pybind11.h>

#include "loom/loom.hpp"

namespace {
namespace py = pybind11;

// Builds the greeting from the name alone when title is None, otherwise from "title name": name
// "Ann" with title "Dr" gives "Hello Dr Ann", and loud turns it into "HELLO DR ANN".
void greet(loom::Scope g, py::object name, py::object count, py::object loud, py::object title) {
    py::object text = title.is_none() ? py::object(name) : title + py::str(" ") + name;
    text = py::str("Hello {}").attr("format")(text);
    if (loom::truthy(loud)) {
        text = text.attr("upper")();
    }
    // count goes through loom::to_int before range, so the line is printed count times; a count of
    // 0 prints nothing.
    py::object times = loom::to_int(count);
    for (py::handle i : g["range"](times)) {
        (void)i;
        g["print"](text);
    }
}

void body(loom::Module& m) {
    using loom::arg;
    py::object Argument = m.import_from("typer", "Argument");
    py::object Option = m.import_from("typer", "Option");
    m.bind("Optional", m.import_from("typing", "Optional"));
    // The Argument and Option objects are made once, here, and become the parameter defaults Typer
    // reads; the annotation "Optional[str]" names the Optional bound just above.
    m.def({.name = "greet",
           .params =
               {arg("name", Argument(py::ellipsis(), py::arg("help") = "Who to greet.")).ann("str"),
                arg("count", Option(1, "--count", "-c")).ann("int"),
                arg("loud", Option(false, "--loud")).ann("bool"),
                arg("title", Option(py::none(), "--title")).ann("Optional[str]")},
           .returns = "None",
           .doc = "Greet someone by name."},
          greet);
}

}  // namespace

LOOM_MODULE(_loom_probe_cli, "tests/native/ext/_loom_probe_cli/cli.cpp", body)
