// Reading the server's start-configuration answer, the same for a start and for the binary
// prefetch: what a refusal leaves behind and reports, and a custom proxy's gateway configuration
// merged into the answer.
#pragma once

#include "ignite.hpp"

namespace ignite {

// The server refused the start configuration or could not be reached: local leftovers of a
// browser it no longer knows (judged by `reported`, what it said) are cleaned away. With
// `spare_runtime_in_use`, a browser this service is starting or running under that id keeps
// them.
void clean_up_after_refusal(const loom::Scope& g, const py::object& service,
                            const py::object& browser_id, py::handle reported,
                            bool spare_runtime_in_use);

// What a refused answer reports: its own error message, or `fallback` when it gives none.
py::object refusal_message(const py::object& response, const char* fallback);

// Versions name directories under the runtime root: a version the server gave must be one plain
// name. A missing version is no error here; the step that needs it says what is missing.
bool is_usable_version(const py::object& version);

// "Invalid <kind> version in start configuration: <repr>" (cut short) for the first of the
// kernel, gateway and relay versions that is not usable, or None. The gateway's is none when the
// browser does not need the gateway.
py::object unusable_version_message(const py::object& kernel_version,
                                    const py::object& gateway_version,
                                    const py::object& relay_version);

// The gateway configuration's payload, version and download URL replace the answer's, each when
// the configuration gives one (under its snake_case key, else its camelCase key).
void merge_gateway_config_into(const py::object& response, const py::object& gateway_config);

}  // namespace ignite
