// The import's refusal while Chrome runs in a local source profile's user-data directory.
#include "profile_input/chrome_lock_check.hpp"

namespace fleet {
namespace {

// A chrome-direct browser drives the user's own Chrome: its profile is in use by design.
bool is_chrome_direct_source(const loom::Scope& g, py::handle source, py::handle registry) {
    // Only ids with one of these two prefixes can name a registry browser. Both prefixes are
    // stripped in turn, so "browser:abc" gives "abc". Any other id gets no exemption.
    py::object profile_id = g.attr(source, "profile_id");
    bool named = loom::truthy(profile_id.attr("startswith")("browser:")) ||
                 loom::truthy(profile_id.attr("startswith")("tideloom_profile_"));
    if (!named) {
        return false;
    }
    py::object source_browser_id =
        profile_id.attr("removeprefix")("browser:").attr("removeprefix")("tideloom_profile_");
    py::object source_browser = registry.attr("get_browser")(source_browser_id);
    // An id that is missing from the registry returns None, and so no exemption.
    return !source_browser.is_none() &&
           is_browser_type(g, g.attr(source_browser, "type"), "CHROME_DIRECT");
}

py::str joined(py::handle items) {
    return py::str(", ").attr("join")(items);
}

// The message is built as subject, close hint, source path, then the optional details. Each detail
// is empty when its list is empty. For example, active ["Default", "Profile 1"] adds " Detected
// active profiles: Default, Profile 1.".
[[noreturn]] void refuse(const loom::Scope& g, py::handle source, py::handle user_data_root,
                         py::handle active_profiles, py::handle conflicting_profiles,
                         const ProfileInUseWording& wording) {
    py::str active_detail("");
    if (loom::truthy(active_profiles)) {
        active_detail = py::str(" Detected active profiles: {}.").format(joined(active_profiles));
    }
    py::list conflicting_paths;
    // Conflicting names become full paths only when the user-data root is known; without a root,
    // no path detail is added.
    if (!user_data_root.is_none()) {
        for (py::handle name : conflicting_profiles) {
            conflicting_paths.append(loom::to_str(user_data_root / name));
        }
    }
    py::str conflict_detail("");
    if (py::len(conflicting_paths) > 0) {
        conflict_detail =
            py::str(" Conflicting profile paths: {}.").format(joined(conflicting_paths));
    }
    // Any conflicting profile selects the others_running wording and the "other profiles" hint. An
    // empty list, as always happens on the is_locked path, selects the undetermined wording.
    bool others = loom::truthy(conflicting_profiles);
    py::str running_subject = py::str(others ? wording.others_running : wording.undetermined)
                                  .format("name"_a = loom::to_str(g.attr(source, "profile_name")));
    py::str close_hint(others ? "Close the other active Chrome profile windows/processes before "
                                "importing."
                              : "Close Chrome windows/processes using this User Data directory "
                                "before importing.");
    py::str message = running_subject + close_hint + py::str(" Source profile path: ") +
                      loom::to_str(g.attr(source, "path")) + py::str(".") + active_detail +
                      conflict_detail;
    loom::raise(g["RegistryBrowserRunningError"](message));
}

}  // namespace

// Returns without checking unless all three gates pass: a local source, the Windows platform, and
// no chrome-direct exemption. Only then are the chrome_profiles helpers imported.
void check_chrome_profile_lock(const loom::Scope& g, py::handle source, py::handle registry,
                               const ProfileInUseWording& wording) {
    if (g.attr(source, "source_type").not_equal(py::str("local"))) {
        return;
    }
    py::object platform = g["sys"].attr("platform");
    if (platform.not_equal(py::str("win32"))) {
        return;
    }
    if (is_chrome_direct_source(g, source, registry)) {
        return;
    }
    const char* profiles_module = "tide_loom_cli.profile.chrome_profiles";
    py::object has_conflict = g.import_from(profiles_module, "chrome_profile_import_has_conflict");
    py::object user_data_root_for =
        g.import_from(profiles_module, "chrome_user_data_root_for_profile");
    py::object is_locked = g.import_from(profiles_module, "is_chrome_profile_locked");
    py::object source_path = g.attr(source, "path");
    py::object user_data_root = user_data_root_for(source_path);
    py::object conflict;
    py::object active_profiles = py::list();
    py::object conflicting_profiles = py::list();
    // With a known root, has_conflict gets the directory name (e.g. "Profile 2") and returns a
    // flag plus the active and conflicting profile names. Without a root, only the source path's
    // own lock is tested and both lists stay empty.
    if (!user_data_root.is_none()) {
        py::object directory_name = g["Path"](source_path).attr("name");
        auto [found, active, conflicting] =
            loom::unpack<3>(has_conflict(user_data_root, directory_name));
        conflict = found;
        active_profiles = active;
        conflicting_profiles = conflicting;
    } else {
        conflict = is_locked(source_path);
    }
    // refuse never returns: it raises RegistryBrowserRunningError, so a true conflict always
    // aborts the import.
    if (loom::truthy(conflict)) {
        refuse(g, source, user_data_root, active_profiles, conflicting_profiles, wording);
    }
}

}  // namespace fleet
