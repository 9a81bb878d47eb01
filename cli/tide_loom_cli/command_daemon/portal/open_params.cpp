// The open parameters out of a request and the local registry: the request's shape, the
// browser, the two stealth checks, the profile location, the restart line and the overrides.
// Runs in a worker thread: it opens the registry and may read Chrome's files.
#include "portal.hpp"

namespace portal {
namespace {

constexpr const char* kMissingUrl =
    "Browser ID is required. Usage: browser open <browser_id> <url>. Run \"browser list\" to see "
    "available browsers.";
constexpr const char* kCustomProxyMissingHead =
    "This stealth browser uses a custom proxy, but the local custom proxy URL is missing. Custom "
    "proxy credentials are not returned by browser list; set it locally again with `tide-loom "
    "browser update ";
constexpr const char* kCustomProxyMissingTail = " --custom-proxy <proxy-url>`.";

// The registry's own answer for an id it lacks, also when the look-up gives None (where the host
// offers that error; otherwise the record is used as it came).
py::object browser_for_open(const loom::Scope& g, const py::object& browser_id) {
    py::object registry = g["_get_registry"]();
    py::object get_browser_for_open =
        g.import_from("tide_loom_cli.stealth_registry_sync", "get_browser_for_open");
    py::object browser = get_browser_for_open(registry, browser_id);
    if (browser.is_none()) {
        py::object not_found =
            g.host_extra("tide_loom_cli.registry", "RegistryBrowserNotFoundError");
        if (!not_found.is_none()) {
            loom::raise(
                not_found(py::str("Browser \"{}\" not found. Run \"tide-loom browser list\" "
                                  "to see available browsers.")
                              .format(browser_id)));
        }
    }
    return browser;
}

void check_stealth_browser(const loom::Scope& g, const py::object& browser,
                           const py::str& browser_id) {
    g["_require_api_key"]("browser open");
    if (py::object(browser.attr("proxy_type")).equal(py::int_(1)) &&
        !loom::truthy(browser.attr("custom_proxy"))) {
        py::object required =
            g.import_from("tide_loom_cli.registry", "RegistryCustomProxyRequiredError");
        loom::raise(required(py::str(py::str(kCustomProxyMissingHead) + browser_id +
                                     py::str(kCustomProxyMissingTail))));
    }
}

// The command that repeats this open while letting Chrome be closed and restarted.
py::str restart_command(const loom::Scope& g, const py::object& session_name,
                        const py::str& browser_id, const py::str& url) {
    py::object quote = g["_quote_command_arg"];
    py::list words;
    words.append("tide-loom");
    words.append("--session");
    words.append(quote(session_name));
    words.append("browser");
    words.append("open");
    words.append(quote(browser_id));
    words.append(quote(url));
    words.append("--allow-restart-chrome");
    return py::str(" ").attr("join")(words);
}

py::object first_truthy(const py::object& first, const py::object& second, const char* last) {
    if (loom::truthy(first)) {
        return first;
    }
    if (loom::truthy(second)) {
        return second;
    }
    return py::str(last);
}

py::object read_open_params(const loom::Scope& g, const py::object& params,
                            const py::object& session_name) {
    py::object command_params = g["_command_params"](params);
    if (!loom::truthy(command_params)) {
        loom::raise(g["ValueError"]("Missing parsed command parameters."));
    }
    py::object raw_id = command_params.attr("get")("browser_id");
    py::str browser_id = loom::truthy(raw_id) ? loom::to_str(raw_id) : py::str("");
    if (!loom::truthy(browser_id)) {
        loom::raise(g["ValueError"]("Missing argument BROWSER_ID."));
    }
    py::object raw_url = command_params.attr("get")("url");
    if (raw_url.is_none()) {
        loom::raise(g["CommandMissingBrowserIDError"](kMissingUrl));
    }
    py::str url = loom::to_str(raw_url);

    py::object browser = browser_for_open(g, browser_id);
    py::object browser_type = browser.attr("type");
    py::object types = g["BrowserType"];
    bool stealth = browser_type.equal(types.attr("STEALTH"));
    if (stealth) {
        check_stealth_browser(g, browser, browser_id);
    }
    py::object raw_globals = params.attr("get")("globals");
    py::object globals = loom::truthy(raw_globals) ? g["dict"](raw_globals) : py::dict();
    bool auto_dialog = !loom::truthy(globals.attr("get")("no_auto_dialog"));
    bool is_private = stealth && py::object(browser.attr("mode")).equal(py::str("private"));
    py::object profile_dir = py::none();
    if (browser_type.equal(types.attr("CHROME"))) {
        profile_dir = loom::to_str(g["browser_profile_dir"](browser_id));
    }
    py::object profile_directory = py::none();
    if (browser_type.equal(types.attr("CHROME_DIRECT"))) {
        profile_directory = g["_resolve_chrome_direct_profile_directory"](browser);
    }
    py::str restart_line = restart_command(g, session_name, browser_id, url);

    // Keywords in the record's order; each value computed in that order too.
    py::dict fields;
    fields["url"] = url;
    fields["browser_type"] = browser_type.attr("value");
    fields["headed"] = py::bool_(loom::truthy(command_params.attr("get")("headed")));
    fields["private"] = py::bool_(is_private);
    fields["browser_id"] = browser_id;
    fields["profile_dir"] = profile_dir;
    fields["browser_name"] = browser.attr("name");
    fields["browser_description"] = browser.attr("desc");
    fields["browser_mode"] = browser.attr("mode");
    fields["proxy_type"] = browser.attr("proxy_type");
    fields["dynamic_proxy"] = browser.attr("dynamic_proxy");
    fields["custom_proxy"] = browser.attr("custom_proxy");
    fields["static_proxy_id"] = browser.attr("static_proxy_id");
    fields["auto_dialog"] = py::bool_(auto_dialog);
    fields["allow_restart_chrome"] =
        py::bool_(loom::truthy(command_params.attr("get")("allow_restart_chrome")));
    fields["restart_confirmation_command"] = restart_line;
    fields["profile_directory"] = profile_directory;
    fields["idle_timeout"] = g["_request_idle_timeout_override"](params);
    fields["session_limit"] = g["_request_session_limit_override"](params);
    fields["browser_reuse_policy"] =
        loom::to_str(first_truthy(params.attr("get")("browser_reuse_policy"),
                                  command_params.attr("get")("browser_reuse_policy"), "allow"));
    return g["OpenParams"](**fields);
}

// The API-key gate may save the key it finds in the environment, and the registry's location
// comes from it too: both must be the daemon's own, never a forwarded command's.
py::object open_params(loom::Scope g, py::object params, py::object session_name) {
    return reading_daemon_settings(g, [&] { return read_open_params(g, params, session_name); });
}
LOOM_DEF("_open_params", open_params,
         .params = {loom::arg("params").ann("dict"), loom::kw("session_name").ann("str")},
         .returns = "OpenParams");

}  // namespace
}  // namespace portal
