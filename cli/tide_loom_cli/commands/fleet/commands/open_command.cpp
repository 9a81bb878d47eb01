// `browser open`: hands the open action for a registry browser to the command daemon.
#include "commands/create.hpp"
#include "declarations.hpp"

namespace fleet {
namespace {

// The message names the browser id so the user can copy the update command as it stands.
[[noreturn]] void missing_local_custom_proxy(const loom::Scope& g, const py::object& browser_id) {
    py::str message = py::str(
                          "This stealth browser uses a custom proxy, but the local custom proxy "
                          "URL is missing. Custom proxy credentials are not returned by browser "
                          "list; set it locally again with `tide-loom browser update ") +
                      loom::to_str(browser_id) + py::str(" --custom-proxy <proxy-url>`.");
    loom::raise(g["RegistryCustomProxyRequiredError"](message));
}

// API key, local custom proxy, then the proxy choice pushed to the server.
void prepare_stealth(const loom::Scope& g, const py::object& browser,
                     const py::object& browser_id) {
    // The key check comes before the proxy check and the server sync.
    g["_require_api_key"]("browser open");
    // When proxy_type is 1 and no custom proxy URL is stored locally, the open stops here, before
    // anything is pushed to the server.
    if (g.attr(browser, "proxy_type").equal(py::int_(1)) &&
        !loom::truthy(g.attr(browser, "custom_proxy"))) {
        missing_local_custom_proxy(g, browser_id);
    }
    // Reached only once the checks above have passed.
    g["_sync_stealth_proxy_to_server"](browser);
}

// The command line that repeats this open with permission to restart Chrome.
py::str restart_command(const loom::Scope& g, const py::object& session_name,
                        const py::object& browser_id, const py::object& url) {
    py::object quote = g["_quote_command_arg"];
    py::list words;
    // Only the user's values (session, browser id, url) go through _quote_command_arg; the fixed
    // words are joined as they are. For session s, id b and url u this gives "tide-loom --session
    // <s> browser open <b> <u> --allow-restart-chrome", with each bracketed value quoted.
    for (py::object word :
         {py::object(py::str("tide-loom")), py::object(py::str("--session")), quote(session_name),
          py::object(py::str("browser")), py::object(py::str("open")), quote(browser_id),
          quote(url), py::object(py::str("--allow-restart-chrome"))}) {
        words.append(word);
    }
    return py::str(" ").attr("join")(words);
}

py::object portal(loom::Scope g, py::object ctx, py::object browser_id, py::object url,
                  py::object headed, py::object allow_restart_chrome) {
    // Missing and empty session names both default to "" and fail the truthy check.
    py::object session_name = g.attr(ctx, "obj").attr("get")("session", "");
    if (!loom::truthy(session_name)) {
        loom::raise(g["CLIMissingSessionOptionError"](
            "--session <name> is required. Specify a session name to identify this browser "
            "session."));
    }
    py::object registry = g["_get_registry"]();
    // A missing url is caught before the registry lookup or any undo runs.
    if (url.is_none()) {
        loom::raise(g["CommandMissingBrowserIDError"](
            "Browser ID is required. Usage: browser open <browser_id> <url>. Run \"browser "
            "list\" to see available browsers."));
    }
    py::object get_browser_for_open =
        g.import_from("tide_loom_cli.stealth_registry_sync", "get_browser_for_open");
    // Must come before get_browser_for_open: a browser whose create was interrupted is undone and
    // reported as not found, and one that another command is still creating raises. The lookup
    // therefore only sees finished browsers.
    require_create_finished(g, registry, browser_id);
    py::object browser = get_browser_for_open(registry, browser_id);
    py::object browser_type = g.attr(browser, "type");
    bool is_stealth = is_browser_type(g, browser_type, "STEALTH");
    if (is_stealth) {
        prepare_stealth(g, browser, browser_id);
    }
    py::object auto_dialog = g.attr(ctx, "obj").attr("get")("auto_dialog", true);
    // Only stealth browsers open as private; for other types the mode is not looked at here.
    bool is_private = is_stealth && g.attr(browser, "mode").equal(py::str("private"));
    py::object profile_dir = py::none();
    // Only CHROME gets a profile_dir and only CHROME_DIRECT gets a profile_directory; every other
    // type sends None for both.
    if (is_browser_type(g, browser_type, "CHROME")) {
        profile_dir = loom::to_str(g["browser_profile_dir"](browser_id));
    }
    py::object profile_directory = py::none();
    if (is_browser_type(g, browser_type, "CHROME_DIRECT")) {
        profile_directory = g["_resolve_chrome_direct_profile_directory"](browser);
    }
    // Built on every open, whatever allow_restart_chrome holds, so the daemon always has the line
    // to offer.
    py::str restart = restart_command(g, session_name, browser_id, url);
    py::object params = g["OpenParams"](
        "url"_a = url, "browser_type"_a = g.attr(browser_type, "value"), "headed"_a = headed,
        "private"_a = py::bool_(is_private), "browser_id"_a = browser_id,
        "profile_dir"_a = profile_dir, "browser_name"_a = g.attr(browser, "name"),
        "browser_description"_a = g.attr(browser, "desc"),
        "browser_mode"_a = g.attr(browser, "mode"), "proxy_type"_a = g.attr(browser, "proxy_type"),
        "dynamic_proxy"_a = g.attr(browser, "dynamic_proxy"),
        "custom_proxy"_a = g.attr(browser, "custom_proxy"),
        "static_proxy_id"_a = g.attr(browser, "static_proxy_id"), "auto_dialog"_a = auto_dialog,
        "allow_restart_chrome"_a = allow_restart_chrome, "restart_confirmation_command"_a = restart,
        "profile_directory"_a = profile_directory);
    // allow_create is true, so the daemon is allowed to create what it needs for this open.
    g["run_command"](ctx, g["Action"].attr("OPEN"), params, "allow_create"_a = true);
    return py::none();
}

// browser_id is required on the command line, while url defaults to None here and is only rejected
// inside portal.
LOOM_DEF(
    "portal", portal,
    .params = {loom::arg("ctx").ann("typer.Context"),
               loom::arg("browser_id", argument(g, py::ellipsis(), "Browser ID", "BROWSER_ID"))
                   .ann("str"),
               loom::arg("url", argument(g, py::none(), "URL to open", "URL")).ann("str | None"),
               loom::arg("headed", option(g, py::bool_(false), "--headed",
                                          "Show browser UI (default: headless)"))
                   .ann("bool"),
               loom::arg("allow_restart_chrome", allow_restart_chrome_option(g)).ann("bool")},
    .returns = "None", .doc = "Open URL in a browser (type auto-detected from registry).");

}  // namespace
}  // namespace fleet
