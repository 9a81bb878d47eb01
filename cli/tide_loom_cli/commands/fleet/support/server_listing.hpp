// What the commands read of the server: the account's browsers, page by page, each seen once,
// and one browser by its id.
#pragma once

#include <vector>

#include "fleet.hpp"

namespace fleet {

constexpr int kServerPageSize = 200;

// One server browser of a listing, its fields read once: the sync, the listing's own checks
// and the undo of an interrupted create all see the same values.
struct ServerItem {
    py::object entry;              // the server's own item, for the fields only the sync reads
    py::object id = py::none();    // its browser_id as text; none where missing, none or empty
    py::object name = py::none();  // its name; none where it has none
    bool named = false;            // whether it has a name at all (the sync requires one)
};
ServerItem server_item(const loom::Scope& g, py::handle entry);

struct ServerListing {
    std::vector<ServerItem> items;
    bool refused = false;   // the first page was refused: nothing was read
    bool complete = false;  // every browser the server holds was read
    // Whether the browsers read may span a page boundary: one that moved while the pages were
    // read (a browser of an earlier page deleted) let a browser slide past unread. False where
    // the first page held the whole account as it was then.
    bool several_pages = false;
    py::object failure = py::none();  // why the listing stopped early (text), none when it did not
    // Why a listing read to its end may still not hold the whole account (text), none when it
    // does or when it failed.
    py::object shortfall = py::none();
};

// The account's browsers through the manager `km`.
ServerListing list_server_browsers(const loom::Scope& g, const py::object& km);

// What the server answered when asked for one browser its listing lacked.
enum class ServerWord {
    holds_it,  // it has the browser: `item`
    lacks_it,  // it says the browser does not exist
    unknown,   // it could not be asked, or its answer says neither: `why`
};
struct BrowserRead {
    ServerWord word = ServerWord::unknown;
    ServerItem item;
    py::object why = py::none();  // text
    bool unanswered = false;      // no answer came: another read now would wait in vain
};
// Browser `browser_id` as the server answers `read(browser_id)`, the manager's single-browser
// read; never raises for an Exception of the read.
BrowserRead read_server_browser(const loom::Scope& g, const py::object& read,
                                const py::object& browser_id);

// Why the server gave no list of browsers ("it did not list its browsers: ..."): `result`, its
// refused answer, on one line.
py::str listing_refusal(const loom::Scope& g, const py::object& result);

// A registry opened moments ago by a first run whose listing of the server's browsers failed
// carries why, so that the sync of the same command does not wait on the server again: one
// wait at most for the whole command. A registry that takes no attribute carries nothing.
void remember_listing_failure(const loom::Scope& g, const py::object& registry,
                              const py::object& reason);
py::object remembered_listing_failure(const loom::Scope& g, const py::object& registry);

// The sync leaves on the registry object the ids the server listed under each name, when it
// read the whole account on one page: a create that follows knows which browsers of its name
// were there before it asked. `listed_ids_named` gives them, or none where the sync did not
// read them all, or read them over several pages (one may have slid past unread).
void remember_whole_listing(const loom::Scope& g, const py::object& registry,
                            const ServerListing& listing);
py::object listed_ids_named(const loom::Scope& g, const py::object& registry,
                            const py::object& name);

}  // namespace fleet
