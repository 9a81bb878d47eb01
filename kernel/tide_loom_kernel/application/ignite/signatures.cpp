// Reading what a callable takes.
#include "signatures.hpp"

namespace ignite {

// Asks inspect.signature for the callable's parameters, and any failure to read it answers false.
// A parameter of exactly that name answers true at once. Otherwise a VAR_KEYWORD parameter
// (**kwargs) anywhere in the list answers true, and false only when neither is found.
bool takes_keyword(const loom::Scope& g, const py::object& function, const char* name) {
    loom::Outcome read =
        loom::try_call([&] { return g.import_from("inspect", "signature")(function); });
    if (read.failed()) {
        return false;
    }
    py::object parameters = read.value().attr("parameters");
    if (loom::contains(parameters, py::str(name))) {
        return true;
    }
    py::object any_keyword = g.import_from("inspect", "Parameter").attr("VAR_KEYWORD");
    for (py::handle parameter : parameters.attr("values")()) {
        if (py::object(parameter.attr("kind")).equal(any_keyword)) {
            return true;
        }
    }
    return false;
}

}  // namespace ignite
