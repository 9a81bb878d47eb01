// `browser create --source-profile`: the new browser seeded from an existing profile, and the
// whole create undone when that fails.
#include "commands/create.hpp"
#include "profile_input/chrome_lock_check.hpp"

namespace fleet {

void delete_server_browser(const loom::Scope& g, const py::object& remote_browser_id) {
    py::object manager_class = g.import_from("tide_loom_kernel", "BrowserManager");
    py::object settings = g["_require_api_key"]("browser create");
    py::object km = manager_class("config"_a = settings.attr("kernel_config")());
    py::object result = g["asyncio"].attr("run")(km.attr("delete_browser")(remote_browser_id));
    // The manager answers a refusal instead of raising it; a refused delete left the browser.
    if (loom::truthy(g.attr(result, "success"))) {
        return;
    }
    py::object error = g["getattr"](result, "error", py::none());
    py::object message =
        error.is_none() ? py::object(py::none()) : g["getattr"](error, "message", py::none());
    py::object reason = loom::truthy(message) ? message : py::str("no reason given");
    loom::raise(
        g["RegistryKernelBridgeError"](py::str("The server refused to delete browser \"{}\": {}")
                                           .format(remote_browser_id, reason)));
}

namespace {

py::str quoted(const py::object& text) {
    return py::str("\"") + loom::to_str(text) + py::str("\"");
}

// Inner `_rollback_created_browser_after_import_failure()`; captures the registry, the new
// record, the server's id and the browser type.
py::object rollback_after_import_failure(loom::Scope g) {
    py::object registry = g.captured(0);
    py::object browser_id = g.attr(g.captured(1), "id");
    py::object remote_browser_id = g.captured(2);
    py::object type = g.captured(3);
    py::object warning = g["logger"].attr("warning");
    loom::Outcome unrecorded = loom::try_call([&] { registry.attr("delete_browser")(browser_id); });
    if (unrecorded.failed()) {
        unrecorded.log(warning,
                       "Failed to roll back browser %s after source profile import failure",
                       browser_id);
    }
    // Guarded like the other two steps, so the server browser is deleted whatever happens here.
    loom::Outcome removed = loom::try_call([&] {
        if (type.not_equal(g["BrowserType"].attr("CHROME"))) {
            return;
        }
        py::object profile_dir = g["browser_profile_dir"](browser_id);
        if (loom::truthy(profile_dir.attr("exists")())) {
            g.import_from("shutil", "rmtree")(profile_dir, "ignore_errors"_a = true);
        }
    });
    if (removed.failed()) {
        removed.log(warning,
                    "Failed to remove the profile directory of browser %s after source profile "
                    "import failure",
                    browser_id);
    }
    if (loom::is_str(remote_browser_id) && loom::truthy(remote_browser_id)) {
        loom::Outcome deleted =
            loom::try_call([&] { delete_server_browser(g, remote_browser_id); });
        if (deleted.failed()) {
            deleted.log(warning,
                        "Failed to roll back kernel browser %s after source profile import failure",
                        remote_browser_id);
        }
    }
    return py::none();
}

constexpr ProfileInUseWording kCreateProfileInUse = {
    .others_running = "Other Chrome profiles are running in the same User Data directory. ",
    .undetermined =
        "Chrome is running for this User Data directory, but the active profile "
        "could not be determined. ",
};

ImportedData transfer(const loom::Scope& g, const CreatedBrowser& created,
                      const py::object& source_profile) {
    const char* module = "tide_loom_cli.profile.transfer";
    py::object execute_transfer = g.import_from(module, "execute_transfer");
    py::object resolve_profile = g.import_from(module, "resolve_profile");
    py::object source = resolve_profile(source_profile);
    if (source.is_none()) {
        loom::raise(g["RegistryProfileSourceNotFoundError"](
            py::str("Source profile ") + quoted(source_profile) + py::str(" not found.")));
    }
    check_chrome_profile_lock(g, source, created.registry, kCreateProfileInUse);
    py::object browser_id = g.attr(created.browser, "id");
    py::object target_profile_dir = py::none();
    if (created.type.equal(g["BrowserType"].attr("CHROME"))) {
        target_profile_dir = loom::to_str(g["browser_profile_dir"](browser_id));
    }
    py::object result = execute_transfer(
        "source_profile"_a = source, "target_browser_id"_a = browser_id,
        "target_type"_a = created.type, "target_profile_dir"_a = target_profile_dir);
    // Only now does the record stand: until here a process killed mid-import leaves it to be
    // undone by the next command.
    created.registry.attr("finish_import")(browser_id);
    ImportedData imported;
    imported.cookies = result.attr("get")("cookies_count", 0);
    imported.ls_domains = result.attr("get")("ls_domains_count", 0);
    py::object warnings = result.attr("get")("warnings");
    imported.warnings = loom::truthy(warnings) ? warnings : py::object(py::none());
    return imported;
}

}  // namespace

py::object import_rollback(const loom::Scope& g, const CreatedBrowser& created) {
    return g.closure({.name = "_rollback_created_browser_after_import_failure", .returns = "None"},
                     rollback_after_import_failure,
                     {created.registry, created.browser, created.remote_browser_id, created.type});
}

ImportedData import_source_profile(const loom::Scope& g, const CreatedBrowser& created,
                                   const py::object& source_profile, const py::object& rollback) {
    ImportedData imported;
    loom::Outcome done = loom::try_call([&] { imported = transfer(g, created, source_profile); });
    if (!done.failed()) {
        return imported;
    }
    auto handling = done.handling();
    rollback();
    if (done.failed_with(g["TideLoomCLIError"])) {
        done.reraise();
    }
    py::object message = py::str("Failed to import source profile ") + quoted(source_profile) +
                         py::str(" into new browser ") + quoted(g.attr(created.browser, "id")) +
                         py::str(": ") + done.message();
    loom::raise_from(g["RegistryProfileImportFailedError"](message), done.error());
}

namespace {

// What a killed import leaves on disk: the profile directory it writes into (for a stealth
// browser where the kernel keeps its profile) and the copy it staged beside that directory.
void remove_import_leftovers(const loom::Scope& g, const py::object& browser_id,
                             const py::object& type) {
    py::object profile_dir =
        g.import_from("tide_loom_cli.profile.sources", "browser_profile_path")(browser_id, type);
    g.import_from("tide_loom_cli.profile.staging", "remove_stale_staging_beside")(profile_dir);
    py::object rmtree = g.import_from("shutil", "rmtree");
    if (loom::truthy(profile_dir.attr("exists")())) {
        rmtree(profile_dir, "ignore_errors"_a = true);
    }
}

}  // namespace

void undo_interrupted_creates(const loom::Scope& g, const py::object& registry) {
    py::object warning = g["logger"].attr("warning");
    loom::Outcome claimed =
        loom::try_call([&] { return registry.attr("claim_interrupted_imports")(); });
    if (claimed.failed()) {
        claimed.log(warning, "Could not look for browsers whose creation was interrupted");
        return;
    }
    for (py::handle browser : claimed.value()) {
        py::object browser_id = g.attr(browser, "id");
        py::object type = g.attr(browser, "type");
        bool stealth = type.equal(g["BrowserType"].attr("STEALTH"));
        CreatedBrowser created{type, registry, py::reinterpret_borrow<py::object>(browser),
                               stealth ? browser_id : py::object(py::none())};
        import_rollback(g, created)();
        loom::Outcome removed =
            loom::try_call([&] { remove_import_leftovers(g, browser_id, type); });
        if (removed.failed()) {
            removed.log(warning, "Failed to remove the profile directory of browser %s",
                        browser_id);
        }
        warning(
            "Removed browser %s (%s): its creation was interrupted before its source profile "
            "was imported. Create it again.",
            browser_id, g.attr(browser, "name"));
    }
}

}  // namespace fleet
