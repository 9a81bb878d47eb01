// `browser update`: name, description, mode, proxy and confirmation of one browser.
#include <iterator>
#include <vector>

#include "commands/create.hpp"
#include "declarations.hpp"

namespace fleet {
namespace {

// The options of one call, as `_execute` captured them: one dict, each option under its
// parameter's name (see kUpdateParams).
struct UpdateOptions {
    py::object browser_id, name, desc, desc_append, mode, dynamic_proxy, custom_proxy, static_proxy,
        no_proxy, private_word, confirm_before_use;
};

UpdateOptions options_of(const loom::Scope& g) {
    py::object options = g.captured(0);
    auto option = [&](const char* name) {
        return py::object(options[py::str(name)]);
    };
    return {.browser_id = option("browser_id"),
            .name = option("name"),
            .desc = option("desc"),
            .desc_append = option("desc_append"),
            .mode = option("mode"),
            .dynamic_proxy = option("dynamic_proxy"),
            .custom_proxy = option("custom_proxy"),
            .static_proxy = option("static_proxy"),
            .no_proxy = option("no_proxy"),
            .private_word = option("private"),
            .confirm_before_use = option("confirm_before_use")};
}

// An option counts as given when it is not None; an empty text is given too.
bool given(const py::object& value) {
    return !value.is_none();
}

int proxy_option_count(const UpdateOptions& o) {
    return static_cast<int>(loom::truthy(o.no_proxy)) + static_cast<int>(given(o.dynamic_proxy)) +
           static_cast<int>(given(o.custom_proxy)) + static_cast<int>(given(o.static_proxy));
}

bool proxy_value_given(const UpdateOptions& o) {
    return given(o.dynamic_proxy) || given(o.custom_proxy) || given(o.static_proxy);
}

py::object proxy_code(const loom::Scope& g, const char* member) {
    return loom::to_int(g["ProxyType"].attr(member));
}

// What a known browser's type allows: --private on stealth only, proxy values not on Chrome.
void check_type_allows(const loom::Scope& g, const UpdateOptions& o, py::handle existing,
                       py::handle private_value) {
    if (existing.is_none()) {
        return;
    }
    py::object type = g.attr(existing, "type");
    if (!private_value.is_none() && !is_browser_type(g, type, "STEALTH")) {
        invalid_param(g, py::str("--private is only supported for stealth browsers."));
    }
    bool chrome = is_browser_type(g, type, "CHROME") || is_browser_type(g, type, "CHROME_DIRECT");
    if (chrome && proxy_value_given(o)) {
        py::object type_value = g.attr(type, "value");
        invalid_param(g, py::str("Proxy settings are not supported for {} browsers. Only stealth "
                                 "browsers support proxies.")
                             .format(type_value));
    }
}

py::object new_description(const loom::Scope& g, const UpdateOptions& o, py::handle existing) {
    if (given(o.desc)) {
        return o.desc;
    }
    if (!given(o.desc_append)) {
        return py::none();
    }
    py::object current = existing.is_none() ? py::object(py::str("")) : g.attr(existing, "desc");
    if (!loom::truthy(current)) {
        return o.desc_append;
    }
    return current + py::str("\n") + o.desc_append;
}

// The proxy choice of the one proxy option given, under the registry's field names.
void set_proxy_fields(const loom::Scope& g, const UpdateOptions& o, py::dict& changes,
                      py::handle validated_custom_proxy) {
    const char* code = nullptr;
    py::object dynamic_proxy = py::none();
    py::object custom_proxy = py::none();
    py::object static_proxy_id = py::none();
    if (loom::truthy(o.no_proxy)) {
        code = "NONE";
    } else if (given(o.dynamic_proxy)) {
        code = "DYNAMIC";
        dynamic_proxy = o.dynamic_proxy;
    } else if (given(o.custom_proxy)) {
        code = "CUSTOM";
        custom_proxy = py::reinterpret_borrow<py::object>(validated_custom_proxy);
    } else if (given(o.static_proxy)) {
        code = "STATIC";
        static_proxy_id = o.static_proxy;
    } else {
        return;
    }
    changes["proxy_type"] = proxy_code(g, code);
    changes["dynamic_proxy"] = dynamic_proxy;
    changes["custom_proxy"] = custom_proxy;
    changes["static_proxy_id"] = static_proxy_id;
}

// Values the server step reads besides the options.
struct Derived {
    py::object new_desc, new_mode, mode_value, validated_custom_proxy;
};

py::dict change_set(const loom::Scope& g, const UpdateOptions& o, const Derived& d) {
    py::dict changes;
    if (given(o.name)) {
        changes["name"] = o.name;
    }
    if (given(d.new_desc)) {
        changes["desc"] = d.new_desc;
    }
    if (given(d.new_mode)) {
        changes["mode"] = d.new_mode;
    }
    set_proxy_fields(g, o, changes, d.validated_custom_proxy);
    // --private wins over --mode.
    if (given(d.mode_value)) {
        changes["mode"] = d.mode_value;
    }
    if (given(o.confirm_before_use)) {
        changes["confirm_before_use"] = o.confirm_before_use;
    }
    return changes;
}

bool requires_kernel_sync(const loom::Scope& g, const UpdateOptions& o, const Derived& d,
                          py::handle existing) {
    if (existing.is_none() || !is_browser_type(g, g.attr(existing, "type"), "STEALTH")) {
        return false;
    }
    bool changing_proxy = proxy_option_count(o) > 0;
    bool changing_mode = given(d.mode_value);
    bool changing_metadata = given(o.name) || given(d.new_desc) || given(d.new_mode);
    return changing_proxy || changing_mode || changing_metadata;
}

// The server's answer replaces what this update changes, where the server says something.
void take_server_values(const loom::Scope& g, const UpdateOptions& o, const Derived& d,
                        py::handle data, py::dict& changes) {
    py::object name = g.attr_or(data, "name", py::none());
    py::object description = g.attr_or(data, "description", py::none());
    py::object mode = g.attr_or(data, "mode", py::none());
    if (given(o.name) && loom::truthy(name)) {
        changes["name"] = name;
    }
    if (given(d.new_desc) && loom::truthy(description)) {
        changes["desc"] = description;
    }
    if (given(d.new_mode) && loom::truthy(mode)) {
        changes["mode"] = g.attr_or(mode, "value", mode);
    }
}

void sync_to_server(const loom::Scope& g, const UpdateOptions& o, const Derived& d,
                    py::dict& changes) {
    py::object settings = g["_require_api_key"]("browser update");
    py::object profile_mode = g.import_from("tide_loom_kernel.domain.enums", "BrowserProfileMode");
    py::object km = kernel_browser_manager(g, settings);
    py::object kernel_proxy_type = py::none();
    py::object kernel_proxy_region = py::none();
    py::object kernel_proxy = py::none();
    if (loom::truthy(o.no_proxy)) {
        kernel_proxy_type = proxy_code(g, "NONE");
    } else if (given(o.dynamic_proxy)) {
        kernel_proxy_type = proxy_code(g, "DYNAMIC");
        kernel_proxy_region = o.dynamic_proxy;
    } else if (given(o.custom_proxy)) {
        kernel_proxy_type = proxy_code(g, "CUSTOM");
        kernel_proxy = d.validated_custom_proxy;
    } else if (given(o.static_proxy)) {
        kernel_proxy_type = proxy_code(g, "STATIC");
    }
    py::object kernel_mode_value = given(d.mode_value) ? d.mode_value : d.new_mode;
    py::object kernel_mode =
        given(kernel_mode_value) ? profile_mode(kernel_mode_value) : py::object(py::none());
    py::object result = g["asyncio"].attr("run")(km.attr("update_browser")(
        o.browser_id, "name"_a = o.name, "description"_a = d.new_desc, "proxy"_a = kernel_proxy,
        "proxy_type"_a = kernel_proxy_type, "proxy_region"_a = kernel_proxy_region,
        "static_proxy_id"_a = o.static_proxy, "mode"_a = kernel_mode));
    if (!loom::truthy(g.attr(result, "success"))) {
        py::object error = g.attr_or(result, "error", py::none());
        py::object message =
            error.is_none() ? py::object(py::none()) : g.attr_or(error, "message", py::none());
        py::str reason = loom::to_str(loom::truthy(message) ? message : py::str("unknown error"));
        py::str refused = py::str("Failed to sync stealth browser \"{}\" to server: {}");
        if (!went_unanswered(g, error)) {
            loom::raise(g["RegistrySyncFailedError"](refused.format(o.browser_id, reason)));
        }
        // An answer lost after the server applied the change leaves this machine's record
        // behind for good where the server's listing does not carry the value (a password).
        // The reason's own last period goes where the sentence goes on.
        py::str lost = py::str(
                           "{}; the server may have taken the change all the same, so run "
                           "the update again to bring this machine in line.")
                           .format(refused.format(o.browser_id, reason.attr("rstrip")(".")));
        loom::raise(g["RegistrySyncFailedError"](lost));
    }
    py::object data = g.attr(result, "data");
    if (!data.is_none()) {
        take_server_values(g, o, d, data, changes);
    }
}

// A failure that is not the command's own becomes a sync failure; the registry stays as it was.
void sync_to_server_guarded(const loom::Scope& g, const UpdateOptions& o, const Derived& d,
                            py::dict& changes) {
    loom::Outcome synced = loom::try_call([&] { sync_to_server(g, o, d, changes); });
    if (!synced.failed()) {
        return;
    }
    if (synced.failed_with(g["TideLoomCLIError"])) {
        synced.reraise();
    }
    synced.log(g["logger"].attr("warning"), "Failed to sync stealth browser %s to kernel",
               o.browser_id);
    auto handling = synced.handling();
    loom::raise(g["RegistrySyncFailedError"](
        py::str("Failed to sync stealth browser \"{}\" to server.").format(o.browser_id)));
}

// The server's name of a browser whose local rename was refused, put back (best effort);
// whether the server took it.
bool restore_server_name(const loom::Scope& g, const py::object& browser_id,
                         const py::object& name) {
    loom::Outcome restored = loom::try_call([&] {
        py::object settings = g["_require_api_key"]("browser update");
        py::object km = kernel_browser_manager(g, settings);
        py::object result =
            g["asyncio"].attr("run")(km.attr("update_browser")(browser_id, "name"_a = name));
        if (!loom::truthy(g.attr(result, "success"))) {
            py::object error = g.attr_or(result, "error", py::none());
            loom::raise(g["RegistrySyncFailedError"](
                py::str("The server refused the name \"{}\": {}")
                    .format(name, error.is_none() ? py::object(py::str("no reason given"))
                                                  : g.attr_or(error, "message", py::none()))));
        }
    });
    if (restored.failed()) {
        restored.log(g["logger"].attr("warning"),
                     "Failed to restore the server name of browser %s after its rename was "
                     "refused",
                     browser_id);
    }
    return !restored.failed();
}

// The local record of a browser whose rename was refused, put back as well where a sync that
// ran while the server held the new name brought that name in: two records would carry it
// until the next listing. A record renamed otherwise meanwhile is left as it is.
void restore_local_name(const loom::Scope& g, py::handle registry, const py::object& browser_id,
                        const py::object& interim, const py::object& name) {
    loom::Outcome restored = loom::try_call([&] {
        py::object current = registry.attr("get_browser")(browser_id);
        if (!current.is_none() && g.attr(current, "name").equal(interim)) {
            registry.attr("update_browser")(browser_id, "name"_a = name);
        }
    });
    if (restored.failed()) {
        restored.log(g["logger"].attr("warning"),
                     "Failed to restore the local name of browser %s after its rename was "
                     "refused",
                     browser_id);
    }
}

// A stealth browser is read back after the server's list brought it in line.
py::object resynced(const loom::Scope& g, const UpdateOptions& o, py::handle registry,
                    py::object browser) {
    if (!is_browser_type(g, g.attr(browser, "type"), "STEALTH")) {
        return browser;
    }
    g["_sync_stealth_from_server"](registry);
    py::object refreshed = registry.attr("get_browser")(o.browser_id);
    return refreshed.is_none() ? browser : refreshed;
}

// Inner `_execute()`; captures the options by name.
py::object execute(loom::Scope g) {
    UpdateOptions o = options_of(g);
    if (given(o.desc) && given(o.desc_append)) {
        invalid_param(g, py::str("--desc and --desc-append are mutually exclusive. Specify only "
                                 "one."));
    }
    Derived d;
    d.new_mode = given(o.mode) ? g["_normalize_browser_mode"](o.mode) : py::object(py::none());
    if (proxy_option_count(o) > 1) {
        invalid_param(g, py::str("--no-proxy, --dynamic-proxy, --custom-proxy, and "
                                 "--static-proxy are mutually exclusive. Specify only one."));
    }
    require_static_proxy_id_in_range(g, o.static_proxy);
    py::object private_value = g["_parse_private_option"](o.private_word);
    py::object registry = g["_get_registry"]();
    require_create_finished(g, registry, o.browser_id);
    py::object existing = registry.attr("get_browser")(o.browser_id);
    bool binding_changed =
        given(o.static_proxy) &&
        (existing.is_none() ||
         g.attr_or(existing, "static_proxy_id", py::none()).not_equal(o.static_proxy));
    check_type_allows(g, o, existing, private_value);
    d.validated_custom_proxy = g["_validate_custom_proxy_param"](o.custom_proxy);
    d.new_desc = new_description(g, o, existing);
    if (given(d.new_desc)) {
        g["validate_browser_desc"](d.new_desc);
    }
    if (given(o.name)) {
        g["validate_browser_name"](o.name);
        require_name_free(g, registry, o.name, o.browser_id);
    }
    d.mode_value = g["_mode_from_private"](private_value);
    py::dict changes = change_set(g, o, d);
    bool on_server = false;
    if (requires_kernel_sync(g, o, d, existing)) {
        // Outside the guarded step: a missing key is its own error, not a sync failure.
        g["_require_api_key"]("browser update");
        sync_to_server_guarded(g, o, d, changes);
        on_server = true;
    }
    loom::Outcome written =
        loom::try_call([&] { return registry.attr("update_browser")(o.browser_id, **changes); });
    if (written.failed()) {
        if (on_server && given(o.name) &&
            written.failed_with(g["RegistryDuplicateBrowserNameError"])) {
            // Another rename took the name meanwhile: the server must not keep it either, or
            // the next sync would bring the duplicate in.
            auto handling = written.handling();
            py::object old_name = g.attr(existing, "name");
            if (restore_server_name(g, o.browser_id, old_name)) {
                restore_local_name(g, registry, o.browser_id, changes["name"], old_name);
            }
        }
        if (on_server) {
            raise_behind_server(g, written, "taken the change");
        }
        written.reraise();
    }
    py::object browser = resynced(g, o, registry, written.value());
    py::object warning = py::none();
    if (binding_changed) {
        warning = g["_static_proxy_restart_warning"](g.attr(browser, "id"), g.attr(browser, "name"),
                                                     o.static_proxy);
    }
    return g["BrowserUpdateResult"]("id"_a = g.attr(browser, "id"),
                                    "name"_a = g.attr(browser, "name"), "warning"_a = warning);
}

// The parameters of `browser update` after `ctx`, in their order: the declaration is made from
// this one table, and the body reads each value under the name beside it. Nothing else ties an
// option to its place.
struct UpdateParam {
    const char* name;
    const char* annotation;
    py::object (*declare)(const loom::Scope& g);
};

const UpdateParam kUpdateParams[] = {
    {"browser_id", "str", browser_id_argument},
    {"name", "str | None",
     [](const loom::Scope& g) {
         return option(g, py::none(), "--name", "New name (500 characters max)");
     }},
    {"desc", "str | None",
     [](const loom::Scope& g) {
         return option(g, py::none(), "--desc",
                       "New description (overwrites existing, 500 characters max)");
     }},
    {"desc_append", "str | None",
     [](const loom::Scope& g) {
         return option(g, py::none(), "--desc-append",
                       "Append to existing description (newline-separated, final description "
                       "500 characters max)");
     }},
    {"mode", "str | None",
     [](const loom::Scope& g) {
         return option(g, py::none(), "--mode", "Profile mode: normal, private");
     }},
    {"dynamic_proxy", "str | None", dynamic_proxy_option},
    {"custom_proxy", "str | None", custom_proxy_option},
    {"static_proxy", "int | None", static_proxy_option},
    {"no_proxy", "bool",
     [](const loom::Scope& g) {
         return option(g, py::bool_(false), "--no-proxy", "Remove all proxy settings");
     }},
    {"private", "str | None", private_option},
    {"confirm_before_use", "bool | None",
     [](const loom::Scope& g) {
         return option(g, py::none(), "--confirm-before-use/--no-confirm-before-use",
                       "Require user confirmation before each use. Also accepts "
                       "--confirm-before-use true|false.");
     }},
};

std::vector<loom::Param> update_params(const loom::Scope& g) {
    std::vector<loom::Param> params{loom::arg("ctx").ann("typer.Context")};
    for (const UpdateParam& param : kUpdateParams) {
        params.push_back(loom::arg(param.name, param.declare(g)).ann(param.annotation));
    }
    return params;
}

// The values of one call, each under its parameter's name in the table.
void browser_update(loom::Scope g, py::object ctx, py::object v0, py::object v1, py::object v2,
                    py::object v3, py::object v4, py::object v5, py::object v6, py::object v7,
                    py::object v8, py::object v9, py::object v10) {
    const py::object* values[] = {&v0, &v1, &v2, &v3, &v4, &v5, &v6, &v7, &v8, &v9, &v10};
    static_assert(std::size(values) == std::size(kUpdateParams), "one value per parameter");
    py::dict options;
    for (std::size_t i = 0; i < std::size(kUpdateParams); ++i) {
        options[py::str(kUpdateParams[i].name)] = *values[i];
    }
    py::object body =
        g.closure({.name = "_execute", .returns = "BrowserUpdateResult"}, execute, {options});
    g["_run_and_output"](ctx, "browser_update", body);
}
LOOM_DEF("browser_update", browser_update, .params = update_params(g), .returns = "None",
         .doc = "Update browser settings.");

}  // namespace
}  // namespace fleet
