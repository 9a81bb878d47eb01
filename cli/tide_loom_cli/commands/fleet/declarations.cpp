// Typer declarations of the commands' parameters.
#include "declarations.hpp"

namespace fleet {

// Passes metavar to typer.Argument only when one is given, so a null pointer leaves Typer's own
// metavar in place rather than sending None.
py::object argument(const loom::Scope& g, py::handle default_value, const char* help,
                    const char* metavar) {
    py::object declare = g["typer"].attr("Argument");
    if (metavar == nullptr) {
        return declare(default_value, "help"_a = help);
    }
    return declare(default_value, "help"_a = help, "metavar"_a = metavar);
}

py::object option(const loom::Scope& g, py::handle default_value, const char* flag,
                  const char* help) {
    // The flag is passed as one string, so a text such as
    // "--confirm-before-use/--no-confirm-before-use" declares an on/off pair.
    return g["typer"].attr("Option")(default_value, flag, "help"_a = help);
}

py::object browser_id_argument(const loom::Scope& g) {
    // The ellipsis default makes the browser id a required argument.
    return argument(g, py::ellipsis(), "Browser ID");
}

py::object dynamic_proxy_option(const loom::Scope& g) {
    return option(g, py::none(), "--dynamic-proxy", "Dynamic proxy region code");
}

py::object custom_proxy_option(const loom::Scope& g) {
    return option(g, py::none(), "--custom-proxy", "Custom proxy URL");
}

py::object static_proxy_option(const loom::Scope& g) {
    // Typer refuses an id below 1 before the command runs.
    return g["typer"].attr("Option")(py::none(), "--static-proxy", "min"_a = 1,
                                     "help"_a = "Static proxy ID");
}

py::object private_option(const loom::Scope& g) {
    return option(g, py::none(), "--private", "Private mode for stealth browsers: true or false");
}

py::object allow_restart_chrome_option(const loom::Scope& g) {
    // With a false default this is an off-unless-given flag.
    return option(g, py::bool_(false), "--allow-restart-chrome",
                  "Allow tide-loom to close and restart Chrome to enable remote debugging.");
}

}  // namespace fleet
