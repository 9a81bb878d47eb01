// `browser create`: a new browser, on the server first for a stealth browser.
#include "commands/create.hpp"
#include "declarations.hpp"
#include "support/server_listing.hpp"

namespace fleet {
namespace {

struct Options {
    py::object type, name, desc, source_profile, dynamic_proxy, custom_proxy, static_proxy,
        private_option, confirm_before_use;
};

Options options_of(const loom::Scope& g) {
    return {g.captured(0), g.captured(1), g.captured(2), g.captured(3), g.captured(4),
            g.captured(5), g.captured(6), g.captured(7), g.captured(8)};
}

// What the options become once checked (nothing is stored or sent before they are).
struct Checked {
    py::object custom_proxy;
    py::object mode;
    py::object registry;  // opened for the checks; the stealth path's first sync reuses it
};

Checked check_options(const loom::Scope& g, const Options& o) {
    g["validate_browser_name"](o.name);
    g["validate_browser_desc"](o.desc);
    int given = 0;
    for (const py::object* proxy : {&o.dynamic_proxy, &o.custom_proxy, &o.static_proxy}) {
        given += proxy->is_none() ? 0 : 1;
    }
    if (given > 1) {
        invalid_param(g, py::str("--dynamic-proxy, --custom-proxy, and --static-proxy are "
                                 "mutually exclusive"));
    }
    require_static_proxy_id_in_range(g, o.static_proxy);
    if (given > 0 &&
        (is_browser_type(g, o.type, "CHROME") || is_browser_type(g, o.type, "CHROME_DIRECT"))) {
        invalid_param(g, py::str("Proxy settings are not supported for ") +
                             loom::to_str(g.attr(o.type, "value")) +
                             py::str(" browsers. Only stealth browsers support proxies."));
    }
    Checked checked{g["_validate_custom_proxy_param"](o.custom_proxy), py::str("normal"),
                    py::none()};
    py::object private_value = g["_parse_private_option"](o.private_option);
    if (!private_value.is_none() && !is_browser_type(g, o.type, "STEALTH")) {
        invalid_param(g, py::str("--private is only supported for stealth browsers."));
    }
    py::object mode = g["_mode_from_private"](private_value);
    if (loom::truthy(mode)) {
        checked.mode = mode;
    }
    // Before the server creates anything, the name must be free once the browsers of creates
    // killed mid-import are undone. The registry's own check when the record is written stays
    // the backstop: the first sync may still bring in that name.
    py::object registry = g["_get_registry"]();
    checked.registry = registry;
    undo_interrupted_imports(g, registry);
    require_name_free(g, registry, o.name, py::none());
    // The import takes the browser's lock and writes into the folder of the browsers'
    // profiles: where it could do neither, nothing is made at all.
    if (loom::is_nonempty_text(o.source_profile)) {
        require_ops_locks(g);
        require_profiles_folder_usable(g, o.type);
    }
    return checked;
}

py::object proxy_code(const loom::Scope& g, const Options& o, const Checked& checked) {
    py::object types = g["ProxyType"];
    if (loom::truthy(o.dynamic_proxy)) {
        return loom::to_int(types.attr("DYNAMIC"));
    }
    if (loom::truthy(checked.custom_proxy)) {
        return loom::to_int(types.attr("CUSTOM"));
    }
    if (!o.static_proxy.is_none()) {
        return loom::to_int(types.attr("STATIC"));
    }
    return py::none();
}

// What the server's create leaves for the local record.
struct ServerBrowser {
    py::object remote_browser_id = py::none();
    py::object proxy_code = py::none();
    py::object name;
    py::object desc;
};

// How long after the create asks the server may still act on it, answered or not: its own wait
// for the answer (the kernel's HTTP time-out), then as long again and half a minute more for a
// server still at work after its client gave up.
constexpr double kServerStillActingSeconds = 30.0;

py::object settle_seconds(const loom::Scope& g, const py::object& settings) {
    py::object resolved = kernel_settings_of(g, settings);
    // The kernel's documented default where our host does not say.
    py::object wait = resolved.is_none() ? py::object(py::float_(30.0))
                                         : py::object(resolved.attr("http_timeout"));
    return wait * py::int_(2) + py::float_(kServerStillActingSeconds);
}

// What the user learns of a create that may still come about on the server.
void say_server_may_still_create(const loom::Scope& g, const py::object& name,
                                 const py::object& known_ids) {
    if (known_ids.is_none()) {
        // Nothing tells its browser from the user's own: nothing will be removed.
        g["logger"].attr("warning")(
            "The server may have created browser \"%s\" although the create failed, and this "
            "create could not read the account first to tell it from your own: \"browser list\" "
            "shows it once the server has it; delete it if you do not want it.",
            name);
        return;
    }
    g["logger"].attr("warning")(
        "The server may still create browser \"%s\" after this create gave up waiting; the "
        "next tide-loom command (browser list or create) removes it.",
        name);
}

// The intent stays for the next command: this process lets go of it (as its end would), and
// the user hears that the server may still make the browser.
void leave_intent_to_next_command(const loom::Scope& g, const py::object& registry,
                                  const CreateIntent& intent) {
    loom::Outcome let_go =
        loom::try_call([&] { create_intents_of(g, registry).release(intent.id); });
    if (let_go.failed()) {
        let_go.log(g["logger"].attr("debug"), "Could not let go of the create %s", intent.id);
    }
    say_server_may_still_create(g, intent.name, intent.known_ids);
}

// A server that did not list its browsers moments ago may keep the create waiting for its whole
// time-out: the user hears so before the wait, not after.
void say_before_a_long_wait(const loom::Scope& g, const py::object& registry,
                            const py::object& name, const py::object& settings) {
    py::object failure = remembered_listing_failure(g, registry);
    if (failure.is_none()) {
        return;
    }
    py::object resolved = kernel_settings_of(g, settings);
    py::str within = resolved.is_none()
                         ? py::str(" a while")
                         : py::str(" up to {:g} s").format(resolved.attr("http_timeout"));
    g["logger"].attr("warning")(
        "The server did not list its browsers; asking it to create browser \"%s\" may take%s.",
        name, within);
}

// A create whose server call ended without an answer that says what it made: it may have made
// a browser all the same, or may still make one. What it made already is undone now; while
// the server may still act, the intent stays for the next command.
void settle_unanswered_create(const loom::Scope& g, const py::object& registry,
                              const CreateIntent& intent) {
    if (intent.id.is_none()) {
        return;
    }
    if (intent.known_ids.is_none()) {
        // Nothing it finds can be told from the user's own: no look, the intent keeps the name.
        leave_intent_to_next_command(g, registry, intent);
        return;
    }
    IntentUndo undone = IntentUndo::done;
    UndoStop stop = loom::on_failure(
        [&] { return undo_create_intent(g, registry, intent, undone); },
        // Interrupted (Ctrl-C) while it looked: the intent stays for the next command.
        [&] { leave_intent_to_next_command(g, registry, intent); });
    if (stop.stopped()) {
        g["logger"].attr("warning")(
            "The server may have created browser \"%s\" without saying so; the next tide-loom "
            "command will look for it and delete it. Reason it was not deleted now: %s",
            intent.name, stop.reason);
    } else if (undone == IntentUndo::waiting) {
        leave_intent_to_next_command(g, registry, intent);
    }
}

// The server's create. Where the registry records creates waiting for the server, this one is
// recorded first (`intent`), so a create killed while the server answers is undone later.
ServerBrowser create_on_server(const loom::Scope& g, const Options& o, const Checked& checked,
                               py::object& intent_id) {
    py::object keyed = settings_if_api_key(g);
    if (!keyed.is_none()) {
        require_server_configured(g, keyed);  // nothing to sync or ask
    }
    // The registry of the checks: a listing it could not get is not waited for again.
    const py::object& registry = checked.registry;
    g["_sync_stealth_from_server"](registry);
    py::object settings = g["_require_api_key"]("browser create");
    py::object profile_mode = g.import_from("tide_loom_kernel.domain.enums", "BrowserProfileMode");
    py::object km = kernel_browser_manager(g, settings);
    ServerBrowser created{py::none(), proxy_code(g, o, checked), o.name, o.desc};
    CreateIntents intents = create_intents_of(g, registry);
    py::object key_hash = g["_current_api_key_hash"]();
    // The server browsers of this name the sync saw are not this create's, whatever happens.
    CreateIntent intent{py::none(), o.name, key_hash, listed_ids_named(g, registry, o.name)};
    say_before_a_long_wait(g, registry, o.name, settings);
    if (intents.offered()) {
        intent.id = intents.begin("name"_a = o.name, "api_key_hash"_a = key_hash,
                                  "known_server_ids"_a = intent.known_ids,
                                  "settles_in_seconds"_a = settle_seconds(g, settings));
        intent_id = intent.id;
    }
    loom::Outcome called = loom::on_failure(
        [&] {
            return loom::try_call([&] {
                return g["asyncio"].attr("run")(km.attr("create_browser")(
                    "name"_a = o.name, "description"_a = o.desc, "proxy"_a = checked.custom_proxy,
                    "proxy_type"_a = created.proxy_code, "proxy_region"_a = o.dynamic_proxy,
                    "static_proxy_id"_a = o.static_proxy, "mode"_a = profile_mode(checked.mode)));
            });
        },
        [&] {
            // Interrupted (Ctrl-C): the server may go on; the intent stays for the next command.
            if (!intent.id.is_none()) {
                leave_intent_to_next_command(g, registry, intent);
            }
        });
    if (called.failed()) {
        auto handling = called.handling();
        settle_unanswered_create(g, registry, intent);
        called.reraise();
    }
    py::object result = called.value();
    if (!loom::truthy(g.attr(result, "success"))) {
        py::object error = g.attr(result, "error");
        if (went_unanswered(g, error)) {
            settle_unanswered_create(g, registry, intent);
        } else if (!intent.id.is_none()) {
            intents.abandon(intent.id);  // refused: the server made nothing
        }
        raise_server_refusal(g, error);
    }
    py::object data = g.attr(result, "data");
    if (data.is_none()) {
        settle_unanswered_create(g, registry, intent);
        loom::raise(g["RegistryKernelBridgeError"]("Kernel returned no browser data."));
    }
    created.remote_browser_id = loom::to_str(g.attr(data, "browser_id"));
    py::object server_name = g.attr_or(data, "name", py::none());
    if (loom::is_nonempty_text(server_name)) {
        created.name = server_name;
    }
    py::object server_desc = g.attr_or(data, "description", py::none());
    if (loom::is_nonempty_text(server_desc)) {
        created.desc = server_desc;
    }
    return created;
}

py::dict record_fields(const loom::Scope& g, const Options& o, const Checked& checked,
                       const ServerBrowser& server, const ImportMarks& marks) {
    py::object key_hash = py::none();
    if (is_browser_type(g, o.type, "STEALTH")) {
        key_hash = g["_current_api_key_hash"]();
    }
    py::dict fields(
        "type"_a = o.type, "name"_a = server.name, "desc"_a = server.desc, "mode"_a = checked.mode,
        "proxy_type"_a = server.proxy_code, "dynamic_proxy"_a = o.dynamic_proxy,
        "custom_proxy"_a = checked.custom_proxy, "static_proxy_id"_a = o.static_proxy,
        "confirm_before_use"_a = o.confirm_before_use, "source_profile"_a = o.source_profile,
        "remote_browser_id"_a = server.remote_browser_id, "api_key_hash"_a = key_hash);
    // The record claims the import it names: it stands only once that import is done (where
    // the registry keeps such marks; a plain registry records it plainly).
    if (loom::is_nonempty_text(o.source_profile) && marks.offered()) {
        fields["import_pending"] = py::bool_(true);
    }
    return fields;
}

// Undo of the server create after the local record could not be written; whether the server
// browser is gone.
bool roll_back_server_create(const loom::Scope& g, const py::object& remote_browser_id) {
    if (!loom::is_nonempty_text(remote_browser_id)) {
        return true;
    }
    loom::Outcome deleted = loom::try_call([&] {
        delete_server_browser(g, remote_browser_id);
        g["logger"].attr("warning")("Rolled back kernel browser %s after local registry failure",
                                    remote_browser_id);
    });
    if (deleted.failed()) {
        deleted.log(g["logger"].attr("error"), "Failed to roll back kernel browser %s",
                    remote_browser_id);
    }
    return !deleted.failed();
}

// The intent of a create whose record could not be written: dropped once the server browser
// is gone; else left, with its owner lock let go, for the next command to find that browser.
void settle_intent_after_failed_record(const loom::Scope& g, const py::object& intent,
                                       bool server_browser_gone) {
    if (intent.is_none()) {
        return;
    }
    CreateIntents intents = create_intents_of(g, g["_get_registry"]());
    loom::Outcome settled =
        loom::try_call([&] { (server_browser_gone ? intents.abandon : intents.release)(intent); });
    if (settled.failed()) {
        settled.log(g["logger"].attr("warning"), "Could not settle the create of browser %s",
                    intent);
    }
}

// The stealth record brought in line with the server again. The new browser exists on the
// server, so a listing that does not show it yet must not cost its record: it is written again.
py::object refresh_stealth_record(const loom::Scope& g, const py::object& registry,
                                  const py::object& browser, const py::dict& fields) {
    g["_sync_stealth_from_server"](registry);
    py::object refreshed = registry.attr("get_browser")(g.attr(browser, "id"));
    if (loom::truthy(refreshed)) {
        return refreshed;
    }
    g["logger"].attr("debug")("Browser %s not yet listed by the server; recording it again",
                              g.attr(browser, "id"));
    return registry.attr("create_browser")(**fields);
}

py::object execute(loom::Scope g) {
    Options o = options_of(g);
    Checked checked = check_options(g, o);
    bool is_stealth = is_browser_type(g, o.type, "STEALTH");
    ServerBrowser server{py::none(), py::none(), o.name, o.desc};
    py::object intent = py::none();
    if (is_stealth) {
        server = create_on_server(g, o, checked, intent);
    }
    CreatedBrowser created{o.type, py::none(), py::none(), server.remote_browser_id, {}};
    py::dict fields;
    loom::Outcome recorded = loom::try_call([&] {
        created.registry = g["_get_registry"]();
        created.marks = import_marks_of(g, created.registry);
        fields = record_fields(g, o, checked, server, created.marks);
        py::dict first_write = fields;
        if (!intent.is_none()) {
            first_write = py::dict(**fields, "create_intent"_a = intent);
        }
        created.browser = created.registry.attr("create_browser")(**first_write);
    });
    if (recorded.failed()) {
        auto handling = recorded.handling();
        bool gone = roll_back_server_create(g, server.remote_browser_id);
        settle_intent_after_failed_record(g, intent, gone);
        recorded.reraise();
    }
    if (is_stealth) {
        // Best effort: the server browser and its record both exist already, and a failure
        // here must not undo either of them.
        loom::Outcome refreshed = loom::try_call(
            [&] { return refresh_stealth_record(g, created.registry, created.browser, fields); });
        if (refreshed.failed()) {
            refreshed.log(g["logger"].attr("warning"),
                          "Could not refresh browser %s after creating it; keeping its record",
                          g.attr(created.browser, "id"));
        } else {
            created.browser = refreshed.value();
        }
    }
    py::object rollback = import_rollback(g, created);
    ImportedData imported;
    if (loom::is_nonempty_text(o.source_profile)) {
        imported = import_source_profile(g, created, o.source_profile, rollback);
    }
    py::object browser = created.browser;
    return g["BrowserCreateResult"](
        "id"_a = g.attr(browser, "id"), "name"_a = g.attr(browser, "name"),
        "type"_a = g.attr(g.attr(browser, "type"), "value"), "desc"_a = g.attr(browser, "desc"),
        "imported_cookies"_a = imported.cookies, "imported_ls_domains"_a = imported.ls_domains,
        "import_warnings"_a = imported.warnings);
}

void browser_create(loom::Scope g, py::object ctx, py::object type, py::object name,
                    py::object desc, py::object source_profile, py::object dynamic_proxy,
                    py::object custom_proxy, py::object static_proxy, py::object private_option,
                    py::object confirm_before_use) {
    py::object body = g.closure({.name = "_execute", .returns = "BrowserCreateResult"}, execute,
                                {type, name, desc, source_profile, dynamic_proxy, custom_proxy,
                                 static_proxy, private_option, confirm_before_use});
    g["_run_and_output"](ctx, "browser_create", body);
}

LOOM_DEF(
    "browser_create", browser_create,
    .params = {loom::arg("ctx").ann("typer.Context"),
               loom::arg("type", option(g, py::ellipsis(), "--type",
                                        "Browser type: chrome, chrome-direct, stealth"))
                   .ann("BrowserType"),
               loom::arg("name",
                         option(g, py::ellipsis(), "--name", "Browser name (500 characters max)"))
                   .ann("str"),
               loom::arg("desc",
                         option(g, py::ellipsis(), "--desc", "Description (500 characters max)"))
                   .ann("str"),
               loom::arg("source_profile", option(g, py::none(), "--source-profile",
                                                  "Source profile ID from browser list-profiles"))
                   .ann("str | None"),
               loom::arg("dynamic_proxy", dynamic_proxy_option(g)).ann("str | None"),
               loom::arg("custom_proxy", custom_proxy_option(g)).ann("str | None"),
               loom::arg("static_proxy", static_proxy_option(g)).ann("int | None"),
               loom::arg("private", private_option(g)).ann("str | None"),
               loom::arg("confirm_before_use", option(g, py::bool_(false), "--confirm-before-use",
                                                      "Require user confirmation before each use"))
                   .ann("bool")},
    .returns = "None", .doc = "Create a browser.");

}  // namespace
}  // namespace fleet
