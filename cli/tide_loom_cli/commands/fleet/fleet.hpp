// The command line's browser command group. Each source file registers its definitions beside
// their implementations; module.cpp places them in the module's order.
#pragma once

#include "loom/loom.hpp"

namespace fleet {
namespace py = pybind11;
using namespace pybind11::literals;

// Whether `browser_id` can serve as one path component (not empty, ".", "..", no separator or
// NUL); the require form raises RegistryInvalidParamError instead of answering false.
bool is_plain_browser_id(const loom::Scope& g, py::handle browser_id);
void require_plain_browser_id(const loom::Scope& g, py::handle browser_id);

// The settings with the API key in effect (the stored one, else the environment's) as their
// `api_key`, so the server is asked with the key whose hash tags the records; none without a
// key. Nothing is saved.
py::object settings_with_api_key(const loom::Scope& g);

// Raises RegistryDuplicateBrowserNameError when another browser listed beside it under the
// current key (any but `own_id`; none for a new browser) is named `name` already.
void require_name_free(const loom::Scope& g, py::handle registry, py::handle name,
                       py::handle own_id);

// Raises the server's refusal `error` (a kernel error, or None when the server gave none) as
// the command's TideLoomCLIError, keeping its message, code and name.
[[noreturn]] void raise_server_refusal(const loom::Scope& g, py::handle error);

}  // namespace fleet
