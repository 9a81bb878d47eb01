// `browser create --source-profile`: the new browser seeded from an existing profile, and the
// whole create undone when that fails.
#include "commands/create.hpp"
#include "profile_input/chrome_lock_check.hpp"

namespace fleet {
namespace {

py::str quoted(const py::object& text) {
    return py::str("\"") + loom::to_str(text) + py::str("\"");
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
    if (is_browser_type(g, created.type, "CHROME")) {
        target_profile_dir = loom::to_str(g["browser_profile_dir"](browser_id));
    }
    py::object result = execute_transfer(
        "source_profile"_a = source, "target_browser_id"_a = browser_id,
        "target_type"_a = created.type, "target_profile_dir"_a = target_profile_dir);
    ImportedData imported;
    imported.cookies = result.attr("get")("cookies_count", 0);
    imported.ls_domains = result.attr("get")("ls_domains_count", 0);
    py::object warnings = result.attr("get")("warnings");
    imported.warnings = loom::truthy(warnings) ? warnings : py::object(py::none());
    return imported;
}

// Only now does the record stand: until here a process killed mid-import leaves it to be undone
// by the next command. Another command may have removed it meanwhile (on a host without the
// operations lock, a listing that found the server lost the browser): then the create fails,
// and its undo leaves nothing.
void confirm_record(const loom::Scope& g, const CreatedBrowser& created,
                    const py::object& source_profile) {
    py::object browser_id = g.attr(created.browser, "id");
    if (created.marks.offered()) {
        created.marks.finish(browser_id);
    }
    if (created.registry.attr("get_browser")(browser_id).is_none()) {
        loom::raise(g["RegistryBrowserNotFoundError"](
            py::str("Browser \"{}\" was removed by another command while source profile {} was "
                    "imported into it; what the import copied was removed as well. Create the "
                    "browser again.")
                .format(browser_id, quoted(source_profile))));
    }
}

}  // namespace

ImportedData import_source_profile(const loom::Scope& g, const CreatedBrowser& created,
                                   const py::object& source_profile, const py::object& rollback) {
    ImportedData imported;
    loom::Outcome done = loom::try_call([&] {
        // Other commands keep off the browser's profile while the import writes it.
        loom::with(ops_lock(g, g.attr(created.browser, "id")), [&](const py::object&) {
            imported = transfer(g, created, source_profile);
            confirm_record(g, created, source_profile);
        });
    });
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

}  // namespace fleet
