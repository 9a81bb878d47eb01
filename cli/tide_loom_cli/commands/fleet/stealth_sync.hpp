// What the stealth sync reads of the server: the account's browsers, page by page.
#pragma once

#include "fleet.hpp"

namespace fleet {

constexpr int kServerPageSize = 200;

struct ServerListing {
    py::list items;
    bool refused = false;             // the first page was refused: nothing was read
    bool complete = false;            // every browser the server holds was read
    py::object failure = py::none();  // why the listing stopped early (text), none when it did not
};

// The account's browsers through the manager `km`.
ServerListing list_server_browsers(const loom::Scope& g, const py::object& km);

// `text` on one line: line breaks and runs of blanks become one blank.
py::str one_line(py::handle text);

}  // namespace fleet
