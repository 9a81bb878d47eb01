// Reading the server's gateway configuration, which names each field in snake_case or camelCase.
#pragma once

#include "ignite.hpp"

namespace ignite {

// The value under `snake_key` when it is true, else the value under `camel_key` (None when that
// is missing too): an empty value counts as missing.
py::object gateway_config_value(const py::object& answer, const char* snake_key,
                                const char* camel_key);

}  // namespace ignite
