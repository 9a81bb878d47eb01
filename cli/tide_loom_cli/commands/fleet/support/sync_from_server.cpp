// The local stealth browsers brought in line with the server's list.
#include <algorithm>
#include <string_view>

#include "support/host_extras.hpp"
#include "support/server_listing.hpp"

namespace fleet {
namespace {

bool is_code(const py::object& code, const py::object& value) {
    return !code.is_none() && code.equal(value);
}

// Proxy settings of one server entry, as the registry names them.
struct Working {
    py::object code = py::none();
    py::object dynamic_proxy = py::none();
    py::object custom_proxy = py::none();
    py::object static_proxy_id = py::none();
};

py::object proxy_code_of(const loom::Scope& g, py::handle entry) {
    py::object raw = g.attr_or(entry, "proxy_type", py::none());
    if (raw.is_none()) {
        return raw;
    }
    loom::Outcome converted = loom::try_call([&] { return loom::to_int(raw); });
    converted.reraise_unless(py::make_tuple(g["TypeError"], g["ValueError"]));
    return converted.failed() ? py::object(py::none()) : converted.value();
}

Working working_values(const loom::Scope& g, py::handle entry) {
    Working w;
    py::object code = proxy_code_of(g, entry);
    py::object region = g.attr_or(entry, "proxy_region", py::none());
    py::object proxy = g.attr_or(entry, "proxy", py::none());
    w.static_proxy_id = g.attr_or(entry, "static_proxy_id", py::none());
    if (is_code(code, py::int_(0))) {
        w.code = code;
        w.dynamic_proxy = region;
    } else if (is_code(code, py::int_(1))) {
        w.code = code;
        w.custom_proxy = loom::truthy(proxy) ? proxy : py::object(py::none());
    } else if (code.is_none()) {
        if (loom::truthy(proxy)) {
            w.code = py::int_(1);
            w.custom_proxy = proxy;
        }
    } else {
        w.code = code;
    }
    return w;
}

// Whether `server_url` is `local_url` as the server shows it, with the password left out.
bool is_local_url_without_password(const loom::Scope& g, const py::object& server_url,
                                   const py::object& local_url) {
    if (!loom::is_str(server_url) || !loom::is_str(local_url)) {
        return false;
    }
    loom::Outcome same = loom::try_call([&] {
        py::object parts = g.import_from("urllib.parse", "urlsplit")(local_url);
        if (parts.attr("password").is_none()) {
            return py::object(py::bool_(false));
        }
        auto [userinfo, at, host_port] =
            loom::unpack<3>(parts.attr("netloc").attr("rpartition")("@"));
        py::object user = userinfo.attr("partition")(":")[py::int_(0)];
        py::object netloc = user + at + host_port;
        py::object shown = parts.attr("_replace")("netloc"_a = netloc).attr("geturl")();
        return py::object(py::bool_(shown.equal(server_url)));
    });
    return !same.failed() && loom::truthy(same.value());
}

// A value the server left out keeps the local one; so does a password the server never shows.
void fill_in_from_local(const loom::Scope& g, Working& w, py::handle local,
                        const py::object& static_code) {
    py::object local_dynamic = g.attr(local, "dynamic_proxy");
    py::object local_custom = g.attr(local, "custom_proxy");
    py::object local_static = g.attr(local, "static_proxy_id");
    if (w.code.is_none()) {
        w = Working{g.attr(local, "proxy_type"), local_dynamic, local_custom, local_static};
    }
    if (is_code(w.code, py::int_(0)) && w.dynamic_proxy.is_none()) {
        w.dynamic_proxy = local_dynamic;
    } else if (is_code(w.code, py::int_(1)) &&
               (w.custom_proxy.is_none() ||
                is_local_url_without_password(g, w.custom_proxy, local_custom))) {
        w.custom_proxy = local_custom;
    } else if (is_code(w.code, static_code) && w.static_proxy_id.is_none()) {
        w.static_proxy_id = local_static;
    } else if (is_code(w.code, py::int_(2)) &&
               (!local_dynamic.is_none() || !local_custom.is_none() || !local_static.is_none())) {
        w.dynamic_proxy = w.custom_proxy = w.static_proxy_id = py::none();
    }
}

// The proxy fields of an existing record that still differ after the sync call.
py::dict proxy_changes(const loom::Scope& g, const Working& w, py::handle local,
                       const py::object& static_code) {
    py::dict changes;
    if (g.attr(local, "proxy_type").not_equal(w.code)) {
        changes["proxy_type"] = w.code;
    }
    const char* own = nullptr;
    py::object value;
    if (is_code(w.code, py::int_(0))) {
        own = "dynamic_proxy", value = w.dynamic_proxy;
    } else if (is_code(w.code, py::int_(1))) {
        own = "custom_proxy", value = w.custom_proxy;
    } else if (is_code(w.code, py::int_(2))) {
        changes["proxy_type"] = py::int_(2);
    } else if (is_code(w.code, static_code)) {
        own = "static_proxy_id", value = w.static_proxy_id;
    } else {
        return changes;
    }
    if (own != nullptr && !value.is_none() && value.not_equal(g.attr(local, own))) {
        changes[own] = value;
    }
    for (const char* field : {"dynamic_proxy", "custom_proxy", "static_proxy_id"}) {
        bool is_own = own != nullptr && std::string_view(field) == own;
        if (!is_own && !g.attr(local, field).is_none()) {
            changes[field] = py::none();
        }
    }
    return changes;
}

py::object description_of(const loom::Scope& g, const ServerItem& item) {
    py::object description = g.attr(item.entry, "description");
    if (loom::truthy(description)) {
        return description;
    }
    return loom::truthy(item.name) ? item.name : py::object(py::str("synced from server"));
}

// Debug records name an entry by id and type only: an entry may carry a proxy password.
py::str entry_label(const ServerItem& item) {
    return py::str("{!r} ({})").format(item.id, py::type::of(item.entry).attr("__name__"));
}

struct SyncContext {
    py::object registry;
    py::object current_hash;
    // The local stealth records as they were before the server was asked for its list.
    py::dict before_by_id;
    py::object static_code;
};

// A field the module reads with a fallback elsewhere, as another host's record may lack it.
bool same_optional_field(const loom::Scope& g, py::handle before, py::handle now,
                         const char* field) {
    return g.attr_or(before, field, py::none()).equal(g.attr_or(now, field, py::none()));
}

// Whether two reads of a record hold the same values, field by field: a registry may return a
// fresh object on each read, of a class that compares by identity.
bool same_record(const loom::Scope& g, py::handle before, py::handle now) {
    for (const char* field : {"id", "name", "desc", "source", "mode", "confirm_before_use",
                              "api_key_hash", "created_at_ms", "updated_at_ms"}) {
        if (g.attr(before, field).not_equal(g.attr(now, field))) {
            return false;
        }
    }
    return same_optional_field(g, before, now, "type") &&
           same_optional_field(g, before, now, "proxy_type") &&
           same_optional_field(g, before, now, "dynamic_proxy") &&
           same_optional_field(g, before, now, "custom_proxy") &&
           same_optional_field(g, before, now, "static_proxy_id") &&
           same_optional_field(g, before, now, "profile") &&
           same_optional_field(g, before, now, "source_profile");
}

// Whether browser `browser_id` is in the registry now as it was before the server was asked
// (absent then and now included). A listing says nothing of a record made, changed or removed
// here since: it may be older than that.
bool unchanged_since_asked(const loom::Scope& g, const SyncContext& ctx,
                           const py::object& browser_id) {
    py::object before = ctx.before_by_id.attr("get")(browser_id);
    py::object now = ctx.registry.attr("get_browser")(browser_id);
    if (before.is_none() || now.is_none()) {
        return before.is_none() && now.is_none();
    }
    return same_record(g, before, now);
}

// An id as a warning shows it: quoted, control characters escaped, a long one cut short.
py::str shown_id(const loom::Scope& g, const py::object& browser_id) {
    constexpr Py_ssize_t kShownCharacters = 64;
    if (!loom::is_str(browser_id) || loom::text_length(browser_id) <= kShownCharacters) {
        return loom::repr(browser_id);
    }
    py::object start = browser_id[py::slice(0, kShownCharacters, 1)];
    return py::str("{!r}... ({} characters)").format(start, g["len"](browser_id));
}

// One warning per server browser left out, naming it; the other browsers are still synced.
void warn_skipped(const loom::Scope& g, const ServerItem& item, py::handle reason) {
    g["logger"].attr("warning")("Server browser %s was not synced: %s", shown_id(g, item.id),
                                one_line(reason));
}

void sync_entry(const loom::Scope& g, const SyncContext& ctx, const ServerItem& item) {
    const py::object& entry = item.entry;
    if (item.id.is_none()) {
        g["logger"].attr("debug")("Skipping server stealth browser without browser_id: %s",
                                  entry_label(item));
        return;
    }
    const py::object& browser_id = item.id;
    if (!is_plain_browser_id(browser_id)) {
        warn_skipped(g, item,
                     py::str("its id cannot name a local file (a path separator, a control "
                             "character, a dot name or over 255 bytes)"));
        return;
    }
    Working w;
    loom::Outcome derived = loom::try_call([&] { w = working_values(g, entry); });
    if (derived.failed()) {
        derived.log(g["logger"].attr("debug"), "Skipping malformed stealth browser from server: %s",
                    entry_label(item));
        return;
    }
    if (!unchanged_since_asked(g, ctx, browser_id)) {
        g["logger"].attr("debug")(
            "Server browser %s was made, changed or removed here while the server was asked; "
            "the next sync brings it in line",
            shown_id(g, browser_id));
        return;
    }
    py::object local = ctx.before_by_id.attr("get")(browser_id);
    if (!local.is_none()) {
        fill_in_from_local(g, w, local, ctx.static_code);
    }
    if (!item.named) {
        // The name is required here: an item without one ends the sync.
        loom::raise(
            g["AttributeError"](py::str("server browser {!r} has no name").format(browser_id)));
    }
    py::object mode = g.attr(entry, "mode");
    py::object mode_value = mode.is_none() ? py::object(py::str("normal")) : mode.attr("value");
    py::object desc = description_of(g, item);
    // A value the registry cannot hold (text that is not UTF-8, a number beyond 64 bits) leaves
    // this browser out, not the others.
    loom::Outcome written = loom::try_call([&] {
        ctx.registry.attr("sync_browser_from_server")(
            "browser_id"_a = browser_id, "name"_a = item.name, "desc"_a = desc,
            "mode"_a = mode_value, "proxy_type"_a = w.code, "dynamic_proxy"_a = w.dynamic_proxy,
            "custom_proxy"_a = w.custom_proxy, "static_proxy_id"_a = w.static_proxy_id,
            "api_key_hash"_a = ctx.current_hash);
        if (local.is_none() || w.code.is_none()) {
            return;
        }
        py::dict changes = proxy_changes(g, w, local, ctx.static_code);
        if (!changes.empty()) {
            ctx.registry.attr("update_browser")(browser_id, **changes);
        }
    });
    written.reraise_unless(g["RegistryInvalidParamError"]);
    if (written.failed()) {
        warn_skipped(g, item, py::str("the local registry cannot store it: ") + written.message());
    }
}

void migrate_legacy_records(const loom::Scope& g, const py::set& server_ids,
                            const py::object& current_hash) {
    loom::Outcome migrated = loom::try_call([&] {
        py::object path = g.import_from("tide_loom_cli.conf.paths", "registry_path")();
        py::object migrate =
            g.import_from("tide_loom_cli.registry_migration", "migrate_browser_records_if_needed");
        migrate("registry_path"_a = path, "server_browser_ids"_a = server_ids,
                "api_key_hash"_a = current_hash);
    });
    if (migrated.failed()) {
        migrated.log(g["logger"].attr("debug"),
                     "Scoped browser_record.json sync failed (non-blocking)");
    }
}

// Local records of this key (or of none) that the server no longer lists.
py::list stale_ids(const SyncContext& ctx, const py::list& local_stealth, const py::set& server_ids,
                   const loom::Scope& g) {
    py::list stale;
    if (ctx.current_hash.is_none()) {
        return stale;
    }
    for (py::handle record : local_stealth) {
        py::object key_hash = g.attr(record, "api_key_hash");
        if (!key_hash.is_none() && key_hash.not_equal(ctx.current_hash)) {
            continue;
        }
        py::object record_id = g.attr(record, "id");
        if (!loom::contains(server_ids, record_id)) {
            stale.append(record_id);
        }
    }
    return stale;
}

// Runs `write` in one transaction of the registry when the registry offers that (its `batch`):
// a page of writes then shares one connection and one commit. Otherwise call by call.
template <class Write>
void in_batch(const py::object& batch, Write&& write) {
    if (batch.is_none()) {
        write();
        return;
    }
    loom::with(batch(), [&](py::object) { write(); });
}

void say_unlisted_kept(const loom::Scope& g, const char* level, const py::object& browser_id,
                       const py::object& why) {
    g["logger"].attr(level)("Browser %s, which the server no longer lists, was kept for now: %s",
                            shown_id(g, browser_id), one_line(why));
}

// Whether the record of browser `browser_id`, which the server no longer lists, may go: as it was
// before the server was asked, and no create of it is unfinished.
bool still_stale(const loom::Scope& g, const SyncContext& ctx, const py::object& browser_id) {
    if (!unchanged_since_asked(g, ctx, browser_id)) {
        return false;
    }
    py::object create_unfinished = create_unfinished_of(g, ctx.registry);
    return create_unfinished.is_none() || !loom::truthy(create_unfinished(browser_id));
}

// The browser the server no longer lists goes here as a delete makes it go, while no command
// works on it (one that does keeps it for the next sync).
void drop_stale(const loom::Scope& g, const SyncContext& ctx, const py::object& batch,
                const py::object& browser_id, const py::object& type) {
    loom::Outcome locked = loom::try_call([&] {
        loom::with(ops_lock_refusing_busy(g, browser_id, BriefHolds::refuse),
                   [&](const py::object&) {
                       if (!still_stale(g, ctx, browser_id)) {
                           return;
                       }
                       // What it keeps on disk (a profile copied in, a proxy password) goes first:
                       // a command killed in between leaves the record for the next sync.
                       remove_browser_files(g, browser_id, type);
                       in_batch(batch, [&] {
                           if (still_stale(g, ctx, browser_id)) {
                               loom::try_call([&] {
                                   ctx.registry.attr("delete_browser")(browser_id);
                               }).drop("dropping the record of stale browser %s", browser_id);
                           }
                       });
                   });
    });
    locked.reraise_unless(g["TideLoomCLIError"]);
    if (locked.failed()) {
        // Busy, or its lock could not be taken here: the next sync tries again.
        bool busy = locked.failed_with(g["RegistryBrowserRunningError"]);
        say_unlisted_kept(g, busy ? "debug" : "warning", browser_id, locked.message());
        return;
    }
    // Gone by this drop or by a delete meanwhile (whose lock file taking the lock made again).
    if (ctx.registry.attr("get_browser")(browser_id).is_none()) {
        remove_lock_files(g, browser_id, type);
    }
}

// How the sync learns whether a browser its listing lacked is gone from the server.
struct UnlistedCheck {
    py::object read;          // the manager's single-browser read; none where it has none
    bool several_pages;       // the listing may have missed a browser as a page boundary moved
    bool unanswered = false;  // a read went unanswered: the others are not asked
};

// A record the listing lacked goes only on the server's word for its browser: a page boundary
// that moves while the pages are read lets a browser slide past unread. Where the server cannot
// be asked for one browser, a listing of one page is taken at its word, one of several is not.
void settle_unlisted(const loom::Scope& g, const SyncContext& ctx, UnlistedCheck& check,
                     const py::object& batch, const py::object& browser_id,
                     const py::object& type) {
    if (!still_stale(g, ctx, browser_id)) {
        return;  // no request for a record the drop would leave all the same
    }
    if (check.read.is_none()) {
        if (check.several_pages) {
            say_unlisted_kept(g, "debug", browser_id,
                              py::str("a listing of several pages can miss a browser, and the "
                                      "server cannot be asked for this one"));
            return;
        }
        drop_stale(g, ctx, batch, browser_id, type);
        return;
    }
    if (check.unanswered) {
        say_unlisted_kept(g, "debug", browser_id,
                          py::str("the server left the read of another browser unanswered"));
        return;
    }
    BrowserRead answer = read_server_browser(g, check.read, browser_id);
    switch (answer.word) {
        case ServerWord::lacks_it:
            drop_stale(g, ctx, batch, browser_id, type);
            return;
        case ServerWord::holds_it:
            in_batch(batch, [&] { sync_entry(g, ctx, answer.item); });
            return;
        case ServerWord::unknown:
            check.unanswered = answer.unanswered;
            say_unlisted_kept(g, "debug", browser_id,
                              py::str("the server could not be asked for it: ") + answer.why);
            return;
    }
}

// Why the local stealth browsers are not (all) up to date; none when they are.
struct SyncReport {
    py::object reason = py::none();
    bool partial = false;
};

SyncReport sync_from_server(const loom::Scope& g, const py::object& registry) {
    py::object settings = settings_if_api_key(g);
    py::object browser_type = g.import_from("tide_loom_cli.enums", "BrowserType");
    if (settings.is_none()) {
        return {};
    }
    py::object km = kernel_browser_manager(g, settings);
    py::object failed_moments_ago = remembered_listing_failure(g, registry);
    if (!failed_moments_ago.is_none()) {
        return {failed_moments_ago, false};
    }
    // Read before the server is asked: only a record that was there already, and is unchanged
    // when written, is as old as the listing.
    py::list before =
        loom::to_list(registry.attr("list_browsers_by_type")(browser_type.attr("STEALTH")));
    ServerListing listing = list_server_browsers(g, km);
    if (listing.refused) {
        remember_listing_failure(g, registry, listing.failure);
        return {listing.failure, false};
    }
    py::set server_ids;
    for (const ServerItem& item : listing.items) {
        if (!item.id.is_none()) {
            server_ids.add(item.id);
        }
    }
    SyncContext ctx{registry, g["_current_api_key_hash"](), py::dict(),
                    loom::to_int(g["ProxyType"].attr("STATIC"))};
    for (py::handle record : before) {
        ctx.before_by_id[g.attr(record, "id")] = record;
    }
    migrate_legacy_records(g, server_ids, ctx.current_hash);
    py::object batch = g.attr_or(registry, "batch", py::none());
    std::size_t count = listing.items.size();
    for (std::size_t start = 0; start < count; start += kServerPageSize) {
        std::size_t end = std::min<std::size_t>(start + kServerPageSize, count);
        in_batch(batch, [&] {
            for (std::size_t i = start; i < end; ++i) {
                sync_entry(g, ctx, listing.items[i]);
            }
        });
    }
    // A partial listing would make the unread browsers look deleted.
    if (listing.complete) {
        UnlistedCheck check{single_browser_read_of(g, km), listing.several_pages};
        for (py::handle record_id : stale_ids(ctx, before, server_ids, g)) {
            settle_unlisted(g, ctx, check, batch, py::reinterpret_borrow<py::object>(record_id),
                            browser_type.attr("STEALTH"));
        }
        remember_whole_listing(g, registry, listing);
    }
    // A listing that ended early, or read to its end yet short of the account, brought only
    // part of it: the user is told rather than shown a list that looks whole.
    py::object reason = listing.failure.is_none() ? listing.shortfall : listing.failure;
    return {reason, !reason.is_none()};
}

py::object sync_stealth_from_server(loom::Scope g, py::object registry) {
    SyncReport report;
    loom::Outcome synced = loom::try_call([&] { report = sync_from_server(g, registry); });
    if (synced.failed()) {
        synced.log(g["logger"].attr("debug"), "Stealth sync from server failed (non-blocking)");
        py::str message = synced.message();
        report.reason =
            loom::truthy(message) ? message : py::str(g["type"](synced.error()).attr("__name__"));
    }
    if (report.reason.is_none()) {
        return py::none();
    }
    // The listing goes on with what the registry holds: the user learns why it may be stale.
    const char* what = report.partial ? "Stealth browsers were brought up to date only in part: %s"
                                      : "Stealth browsers were not brought up to date with the "
                                        "server: %s";
    g["logger"].attr("warning")(what, one_line(report.reason));
    return py::none();
}
LOOM_DEF("_sync_stealth_from_server", sync_stealth_from_server,
         .params = {loom::arg("registry").ann("Registry")}, .returns = "None",
         .doc = "Sync stealth browsers from server to local registry (fail-open).");

}  // namespace
}  // namespace fleet
