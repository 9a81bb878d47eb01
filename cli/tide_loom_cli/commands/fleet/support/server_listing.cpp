// The server's browsers of the account, read page by page, each item's fields read once; and
// one browser, read by its id.
#include "support/server_listing.hpp"

namespace fleet {
namespace {

// Beyond this many pages the listing counts as incomplete, and nothing is deleted.
constexpr int kMaxPages = 50;

// A count the server gave, as a number; none when it gave none or something else.
py::object count_of(const loom::Scope& g, py::handle data, const char* name) {
    py::object raw = g.attr_or(data, name, py::none());
    loom::Outcome counted = loom::try_call([&] { return loom::to_int(raw); });
    counted.reraise_unless(py::make_tuple(g["TypeError"], g["ValueError"]));
    return counted.failed() ? py::object(py::none()) : counted.value();
}

// Whether the pages read hold every browser the server counts: a browser deleted or added
// while paging shifts the later pages, so one entry can slide past unread while another is
// read twice.
bool holds_whole_account(const std::vector<ServerItem>& items, const py::object& total) {
    if (total.is_none()) {
        return true;  // the server counts nothing; the last page ends the listing
    }
    py::set ids;
    Py_ssize_t without_id = 0;
    for (const ServerItem& item : items) {
        if (item.id.is_none()) {
            ++without_id;
        } else {
            ids.add(item.id);
        }
    }
    return py::int_(py::len(ids) + without_id) >= total;
}

// What a refused page says of itself, on one line.
py::str refusal_words(const loom::Scope& g, const py::object& result) {
    py::object error = g.attr_or(result, "error", py::none());
    if (error.is_none()) {
        return py::str("the server answered without a list of browsers");
    }
    py::object message = g.attr_or(error, "message", py::none());
    return one_line(loom::truthy(message) ? message : loom::to_str(error));
}

py::str changed_while_read() {
    return py::str("the server's browsers changed while they were read; run the command again");
}

// Set on the registry object itself: it lives as long as the command that opened it.
constexpr const char* kListingFailure = "_server_listing_failure";
constexpr const char* kWholeListing = "_server_ids_by_name";

}  // namespace

ServerItem server_item(const loom::Scope& g, py::handle entry) {
    ServerItem item{py::reinterpret_borrow<py::object>(entry)};
    py::object raw_id = g.attr_or(entry, "browser_id", py::none());
    if (loom::truthy(raw_id)) {
        item.id = loom::to_str(raw_id);
    }
    loom::Outcome named = loom::try_call([&] { return g.attr(entry, "name"); });
    named.reraise_unless(g["AttributeError"]);
    item.named = !named.failed();
    item.name = named.value();
    return item;
}

py::str one_line(py::handle text) {
    return py::str(" ").attr("join")(loom::to_str(text).attr("split")());
}

BrowserRead read_server_browser(const loom::Scope& g, const py::object& read,
                                const py::object& browser_id) {
    BrowserRead answer;
    loom::Outcome asked = loom::try_call([&] { return run_listing(g, read(browser_id)); });
    if (asked.failed()) {
        py::str message = asked.message();
        answer.why =
            loom::truthy(message) ? message : py::str(g["type"](asked.error()).attr("__name__"));
        answer.unanswered = true;
        return answer;
    }
    py::object result = asked.value();
    py::object data = g.attr(result, "data");
    if (loom::truthy(g.attr(result, "success")) && !data.is_none()) {
        ServerItem item = server_item(g, data);
        if (item.id.is_none() || item.id.not_equal(browser_id)) {
            answer.why = py::str("the server answered with another browser ({!r})").format(item.id);
            return answer;
        }
        answer.word = ServerWord::holds_it;
        answer.item = item;
        return answer;
    }
    py::object error = g.attr_or(result, "error", py::none());
    if (error.is_none()) {
        answer.why = py::str("the server answered without the browser");
        return answer;
    }
    if (says_browser_not_found(g, error, browser_id)) {
        answer.word = ServerWord::lacks_it;
        return answer;
    }
    answer.why = refusal_words(g, result);
    answer.unanswered = says_server_unreachable(g, error);
    return answer;
}

py::str listing_refusal(const loom::Scope& g, const py::object& result) {
    return py::str("it did not list its browsers: ") + refusal_words(g, result);
}

void remember_listing_failure(const loom::Scope& g, const py::object& registry,
                              const py::object& reason) {
    loom::Outcome kept = loom::try_call([&] { registry.attr(kListingFailure) = reason; });
    kept.reraise_unless(g["AttributeError"]);
}

py::object remembered_listing_failure(const loom::Scope& g, const py::object& registry) {
    return g.attr_or(registry, kListingFailure, py::none());
}

void remember_whole_listing(const loom::Scope& g, const py::object& registry,
                            const ServerListing& listing) {
    // Pages read apart may have let a browser slide past unread, though every count agrees:
    // such a listing does not tell which browsers of a name were there, and a create's undo
    // would take one it missed for its own. An earlier mark of this command goes with it.
    py::object ids_by_name = py::none();
    if (!listing.several_pages) {
        py::dict by_name;
        for (const ServerItem& item : listing.items) {
            if (!item.id.is_none()) {
                by_name.attr("setdefault")(item.name, py::list()).attr("append")(item.id);
            }
        }
        ids_by_name = by_name;
    }
    loom::Outcome kept = loom::try_call([&] { registry.attr(kWholeListing) = ids_by_name; });
    kept.reraise_unless(g["AttributeError"]);
}

py::object listed_ids_named(const loom::Scope& g, const py::object& registry,
                            const py::object& name) {
    py::object ids_by_name = g.attr_or(registry, kWholeListing, py::none());
    if (ids_by_name.is_none()) {
        return py::none();
    }
    return ids_by_name.attr("get")(name, py::list());
}

// Only `items` is relied on: the page count and the total are read when the server gives them.
ServerListing list_server_browsers(const loom::Scope& g, const py::object& km) {
    ServerListing listing;
    py::object first_total = py::none();
    bool first_page_short = false;  // short of a page: the whole account as it was then
    for (int page = 1; page <= kMaxPages; ++page) {
        py::object result =
            run_listing(g, km.attr("list_browsers")("limit"_a = kServerPageSize, "page"_a = page));
        py::object data = g.attr(result, "data");
        if (!loom::truthy(g.attr(result, "success")) || data.is_none()) {
            listing.refused = page == 1;
            listing.failure = listing.refused ? listing_refusal(g, result)
                                              : py::str("page {} of the server's list failed: {}")
                                                    .format(page, refusal_words(g, result));
            return listing;
        }
        py::list items = loom::to_list(g.attr(data, "items"));
        for (py::handle item : items) {
            listing.items.push_back(server_item(g, item));
        }
        py::object total = count_of(g, data, "total_count");
        if (page == 1) {
            first_total = total;
            first_page_short = py::len(items) < static_cast<std::size_t>(kServerPageSize);
        } else {
            listing.several_pages = listing.several_pages || !first_page_short || !items.empty();
            if (total.not_equal(first_total)) {
                listing.shortfall = changed_while_read();
                return listing;
            }
        }
        py::object total_pages = count_of(g, data, "total_pages");
        if (items.empty() || (!total_pages.is_none() && py::int_(page) >= total_pages)) {
            listing.complete = holds_whole_account(listing.items, first_total);
            if (!listing.complete) {
                listing.shortfall = changed_while_read();
            }
            return listing;
        }
    }
    listing.shortfall =
        py::str(
            "the account has more browsers than one listing reads ({}): the others are not "
            "listed here, and browsers deleted on the server may still be")
            .format(kMaxPages * kServerPageSize);
    return listing;
}

}  // namespace fleet
