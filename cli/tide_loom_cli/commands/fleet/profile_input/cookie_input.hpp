// Cookie input as it is read: the file a path names and the JSON text, within the bounds of a
// cookie export (a regular file, a few megabytes, a few levels of nesting), so that a device,
// a FIFO or a crafted file gets a clear refusal instead of a hang, a memory error or a raw error.
#pragma once

#include "fleet.hpp"

namespace fleet {

// Refuses a path text that no file can have (a NUL character).
void require_cookie_path_text(const loom::Scope& g, const py::object& text);

// The text of the cookie file at `cookie_path` (resolved, existing), read as UTF-8.
py::object read_cookie_file(const loom::Scope& g, const py::object& cookie_path);

// Refuses JSON text too large or too deeply nested before it is decoded.
void require_cookie_json_bounds(const loom::Scope& g, const py::object& text);

}  // namespace fleet
