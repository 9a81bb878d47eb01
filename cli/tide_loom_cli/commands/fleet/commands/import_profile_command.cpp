// `browser import-profile`: a profile's contents copied into a registry browser.
#include "commands/create.hpp"
#include "declarations.hpp"
#include "profile_input/chrome_lock_check.hpp"

namespace fleet {
namespace {

const char* const kLiveness = "tide_loom_cli.browser_liveness";
const char* const kTransfer = "tide_loom_cli.profile.transfer";

// Wording handed to the Chrome lock check for when the source's User Data directory is in use;
// unlike the create command's wording, it carries a {name} placeholder for the source profile.
constexpr ProfileInUseWording kImportProfileInUse = {
    .others_running =
        "Other Chrome profiles are running in the same User Data directory as "
        "source profile \"{name}\". ",
    .undetermined =
        "Chrome is running in the same User Data directory as source profile "
        "\"{name}\", but the active profile could not be determined. ",
};

// The registry id a managed profile id names ("browser:<id>"); other ids stay as they are.
py::object managed_browser_id(py::handle profile_id) {
    // For example, "browser:b1" gives "b1", and "Default" comes back unchanged because it lacks
    // the prefix.
    return profile_id.attr("removeprefix")("browser:");
}

// Only a source whose source_type equals "managed" names a registry browser; the two checks below
// let every other source pass untouched.
bool is_managed(const loom::Scope& g, py::handle source) {
    return g.attr(source, "source_type").equal(py::str("managed"));
}

// A browser's own profile cannot be its source: the copy would read what it replaces.
void refuse_import_into_itself(const loom::Scope& g, py::handle source, py::handle target) {
    if (!is_managed(g, source)) {
        return;
    }
    py::object source_id = managed_browser_id(g.attr(source, "profile_id"));
    py::object target_id = g.attr(target, "id");
    // For example, source "browser:b1" into target "b1" compares "b1" with "b1" and is refused,
    // while "browser:b2" into "b1" goes on.
    if (source_id.equal(target_id)) {
        invalid_param(
            g, py::str("Cannot import browser \"{}\"'s own profile into itself. Choose another "
                       "source profile; run \"browser list-profiles\" to see them.")
                   .format(target_id));
    }
}

// A managed source browser must be idle too; a stealth one is read through the kernel's copy.
void check_source_idle(const loom::Scope& g, py::handle source, py::handle registry) {
    if (!is_managed(g, source)) {
        return;
    }
    py::object source_id = managed_browser_id(g.attr(source, "profile_id"));
    // The source's record may be gone; a falsy lookup then skips the idle check instead of
    // raising.
    py::object source_browser = registry.attr("get_browser")(source_id);
    if (loom::truthy(source_browser) &&
        !is_browser_type(g, g.attr(source_browser, "type"), "STEALTH")) {
        g.import_from(kLiveness, "validate_browser_idle_sync")(source_id,
                                                               g.attr(source_browser, "name"));
    }
}

// Builds the line the transfer can show for confirming a Chrome restart: "tide-loom browser
// import-profile <browser_id> <profile_id> --allow-restart-chrome", with both ids passed through
// _quote_command_arg.
py::object restart_command(const loom::Scope& g, py::handle browser_id, py::handle profile_id) {
    py::object quote = g["_quote_command_arg"];
    py::list words;
    words.append("tide-loom");
    words.append("browser");
    words.append("import-profile");
    words.append(quote(browser_id));
    words.append(quote(profile_id));
    words.append("--allow-restart-chrome");
    return py::str(" ").attr("join")(words);
}

// "channel" is indexed, so a transfer result without it raises, while the counts default to 0 and
// warnings to an empty list.
py::object import_result(const loom::Scope& g, py::handle result) {
    py::object get = result.attr("get");
    return g["ImportProfileResult"](
        "channel"_a = result["channel"], "cookies_count"_a = get("cookies_count", 0),
        "ls_domains_count"_a = get("ls_domains_count", 0),
        "files_copied"_a = get("files_copied", 0), "dirs_copied"_a = get("dirs_copied", 0),
        "warnings"_a = get("warnings", py::list()));
}

// Another command may have removed the target while the import copied (a delete waiting for
// the lock, a listing that found the server no longer has it): what the import wrote then
// belongs to no browser, and goes.
void require_target_kept(const loom::Scope& g, py::handle registry, py::handle target,
                         const py::object& profile_id) {
    py::object browser_id = g.attr(target, "id");
    // The record is still there, so the import stands and nothing is undone.
    if (!registry.attr("get_browser")(browser_id).is_none()) {
        return;
    }
    // A failed cleanup does not replace the not-found error; its reason goes into that error's
    // text instead.
    loom::Outcome removed =
        loom::try_call([&] { remove_import_leftovers(g, browser_id, g.attr(target, "type")); });
    py::str what = py::str("what the import copied was removed as well");
    if (removed.failed()) {
        what = py::str("what the import copied could not be removed: ") + removed.message();
    }
    loom::raise(g["RegistryBrowserNotFoundError"](
        py::str("Browser \"{}\" was removed by another command while profile \"{}\" was "
                "imported into it; {}.")
            .format(browser_id, profile_id, what)));
}

// The steps run while the target's operations lock is held.
py::object import_locked(const loom::Scope& g, py::handle source, py::handle registry,
                         py::handle target) {
    // Reads the closure's captures by position, so it only works inside the scope execute runs in,
    // under the target's operations lock.
    py::object browser_id = g.captured(0);
    py::object profile_id = g.captured(1);
    // Both source checks run before anything is copied, so a busy source or a running Chrome
    // profile stops the import with the target untouched.
    check_source_idle(g, source, registry);
    check_chrome_profile_lock(g, source, registry, kImportProfileInUse);
    py::object target_type = g.attr(target, "type");
    py::object target_profile_dir = py::none();
    // Only a Chrome target gets a profile directory; every other target type passes None.
    if (is_browser_type(g, target_type, "CHROME")) {
        target_profile_dir = loom::to_str(g["browser_profile_dir"](browser_id));
    }
    py::object execute_transfer = g.import_from(kTransfer, "execute_transfer");
    py::object result = execute_transfer(
        "source_profile"_a = source, "target_browser_id"_a = browser_id,
        "target_type"_a = target_type, "target_profile_dir"_a = target_profile_dir,
        "allow_restart_chrome"_a = g.captured(2),
        "restart_confirmation_command"_a = restart_command(g, browser_id, profile_id));
    // Checked after the copy because a removal can only be seen once the lock has been held
    // through the transfer.
    require_target_kept(g, registry, target, profile_id);
    return import_result(g, result);
}

// Inner `_execute()`; captures browser_id, profile_id and allow_restart_chrome.
py::object execute(loom::Scope g) {
    py::object browser_id = g.captured(0);
    py::object profile_id = g.captured(1);
    // The source is resolved before the registry is opened, so an unknown profile id fails first,
    // with a hint to list profiles.
    py::object resolve_profile = g.import_from(kTransfer, "resolve_profile");
    py::object source = resolve_profile(profile_id);
    if (source.is_none()) {
        loom::raise(g["RegistryProfileSourceNotFoundError"](
            py::str("Profile \"{}\" not found. Run \"browser list-profiles\" to see available "
                    "profiles.")
                .format(profile_id)));
    }
    py::object registry = g["_get_registry"]();
    require_create_finished(g, registry, browser_id);
    py::object target = registry.attr("get_browser")(browser_id);
    if (target.is_none()) {
        loom::raise(g["RegistryBrowserNotFoundError"](
            py::str("Browser \"{}\" not found. Run \"browser list\" to see available browsers.")
                .format(browser_id)));
    }
    // A chrome-direct browser is the user's own profile, so it can be a source but never a target.
    if (is_browser_type(g, g.attr(target, "type"), "CHROME_DIRECT")) {
        loom::raise(g["RegistryUnsupportedTargetError"](
            "Cannot import into a chrome-direct browser. chrome-direct can only be used as a "
            "source profile."));
    }
    // Refused before the lock is taken; the idle check that follows also fails a busy target
    // without waiting on the lock.
    refuse_import_into_itself(g, source, target);
    py::object acquire_ops_lock = g.import_from(kLiveness, "acquire_ops_lock");
    g.import_from(kLiveness, "validate_browser_idle_sync")(browser_id, g.attr(target, "name"));
    // loom::with hands back what the body returns, so the ImportProfileResult built under the lock
    // becomes _execute's result.
    return loom::with(acquire_ops_lock(browser_id), [&](const py::object&) {
        // Again under the lock, which a session server holds while it records a start.
        g.import_from(kLiveness, "validate_browser_idle_sync")(browser_id, g.attr(target, "name"));
        return import_locked(g, source, registry, target);
    });
}

// The three captures are passed in the order execute and import_locked read them: 0 browser_id, 1
// profile_id, 2 allow_restart_chrome; reordering this list changes what each index means.
void browser_import_profile(loom::Scope g, py::object ctx, py::object browser_id,
                            py::object profile_id, py::object allow_restart_chrome) {
    py::object body = g.closure({.name = "_execute", .returns = "ImportProfileResult"}, execute,
                                {browser_id, profile_id, allow_restart_chrome});
    g["_run_and_output"](ctx, "browser_import_profile", body);
}
// Registers the command with browser_id and profile_id as required arguments, given by the
// ellipsis default, and the restart permission as an option.
LOOM_DEF(
    "browser_import_profile", browser_import_profile,
    .params = {loom::arg("ctx").ann("typer.Context"),
               loom::arg("browser_id", argument(g, py::ellipsis(), "Target browser ID")).ann("str"),
               loom::arg("profile_id",
                         argument(g, py::ellipsis(), "Source profile ID (from list-profiles)"))
                   .ann("str"),
               loom::arg("allow_restart_chrome", allow_restart_chrome_option(g)).ann("bool")},
    .returns = "None", .doc = "Import a profile into a browser (cookies, localStorage, etc.).");

}  // namespace
}  // namespace fleet
