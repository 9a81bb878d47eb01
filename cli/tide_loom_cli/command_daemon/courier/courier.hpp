// The command daemon's dispatcher of forwarded commands. Each source file registers its
// definitions beside their implementations; module.cpp places them in the module's order.
#pragma once

#include <cstddef>

#include "loom/loom.hpp"

namespace courier {
namespace py = pybind11;
using namespace pybind11::literals;

// `value == text` as Python compares it (the value's own __eq__ first, then its truth).
bool equals(const loom::Scope& g, const py::object& value, const char* text);

// The entry of a handler's command table whose `name` the command equals, the first in table
// order; nullptr for a command outside the table.
template <class Command, std::size_t N>
const Command* find_command(const loom::Scope& g, const Command (&table)[N],
                            const py::object& command) {
    for (const Command& entry : table) {
        if (equals(g, command, entry.name)) {
            return &entry;
        }
    }
    return nullptr;
}

// The host's `CLIErrorCode.<member>`, read at the moment of use.
py::object error_code(const loom::Scope& g, const char* member);

// `_error_response(message, error_code=CLIErrorCode.<member>)`.
py::object error_response(const loom::Scope& g, py::handle message, const char* member);

// `f"{prefix}{value}"`: the message for a command outside a family.
py::str unknown_command(const char* prefix, const py::object& command);

}  // namespace courier
