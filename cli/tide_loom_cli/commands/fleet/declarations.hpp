// Typer declarations of the commands' parameters. Each call builds a new declaration object,
// reading `typer` from the module at that moment: no two parameters share one.
#pragma once

#include "fleet.hpp"

namespace fleet {

// typer.Argument(default, help=help[, metavar=metavar])
py::object argument(const loom::Scope& g, py::handle default_value, const char* help,
                    const char* metavar = nullptr);
// typer.Option(default, flag, help=help)
py::object option(const loom::Scope& g, py::handle default_value, const char* flag,
                  const char* help);

// The declarations several commands make alike.
py::object browser_id_argument(const loom::Scope& g);
py::object dynamic_proxy_option(const loom::Scope& g);
py::object custom_proxy_option(const loom::Scope& g);
py::object static_proxy_option(const loom::Scope& g);
py::object private_option(const loom::Scope& g);
py::object allow_restart_chrome_option(const loom::Scope& g);

}  // namespace fleet
