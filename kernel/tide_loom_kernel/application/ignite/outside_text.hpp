// Text from outside the kernel (callers, the server): whether it can name one directory, and long
// text cut short before it reaches a result message or a trace line.
#pragma once

#include "ignite.hpp"

namespace ignite {

// A str that can be one plain path component: not empty, "." or "..", without "/", "\\" or
// control characters, and at most 200 bytes in UTF-8 (longer names fail deep in the host).
bool is_plain_name(py::handle value);

// `text` itself when it is no str or at most 2,000 characters long; else its first 2,000
// characters, marked "… [cut N characters]".
py::object cut_long_text(py::handle text);

// The user's browser arguments as a log may show them: the password of user information
// ("scheme://user:***@host", "user:***@host"), the value of a flag named for a password, token,
// key, secret or auth ("--api-key=***") and the word after such a flag given without "=" masked;
// anything else as given, items that are no text included.
py::list redact_arguments(const loom::Scope& g, py::handle arguments);

}  // namespace ignite
