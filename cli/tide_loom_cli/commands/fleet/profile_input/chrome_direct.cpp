// The Chrome profile directory a chrome-direct browser opens.
#include "fleet.hpp"

namespace fleet {
namespace {

// Accepts "Default" or any name starting with "Profile " followed by a space, compared
// case-sensitively. "Guest Profile", "System Profile" and a bare "Profile" are all rejected.
bool is_profile_directory_name(py::handle name) {
    return name.equal(py::str("Default")) || loom::truthy(name.attr("startswith")("Profile "));
}

// Keeps only the last path component. For example, "/data/User Data/Profile 2" gives "Profile 2".
// None or an empty string returns None before any Path is built.
py::object chrome_profile_directory_from_path(loom::Scope g, py::object path) {
    if (!loom::truthy(path)) {
        return py::none();
    }
    py::object name = g["Path"](path).attr("name");
    if (!is_profile_directory_name(name)) {
        return py::none();
    }
    return name;
}
LOOM_DEF("_chrome_profile_directory_from_path", chrome_profile_directory_from_path,
         .params = {loom::arg("path").ann("str | None")}, .returns = "str | None");

py::object last_used_from_local_state(const loom::Scope& g) {
    py::object loads = g.import_from("json", "loads");
    py::object user_data_dir = g.import_from("tide_loom_cli.session.drivers.chrome_discovery",
                                             "get_default_chrome_user_data_dir")();
    if (user_data_dir.is_none()) {
        return py::none();
    }
    py::object local_state = user_data_dir / py::str("Local State");
    if (!loom::truthy(local_state.attr("is_file")())) {
        return py::none();
    }
    // utf-8-sig drops a leading byte-order mark, which json.loads would otherwise reject. A
    // missing "profile" key falls back to an empty dict, so last_used becomes None.
    py::object document = loads(local_state.attr("read_text")("encoding"_a = "utf-8-sig"));
    py::object last_used = document.attr("get")("profile", py::dict()).attr("get")("last_used");
    // A value that is not a string, or not a profile directory name, yields None instead of being
    // passed on.
    if (loom::is_str(last_used) && is_profile_directory_name(last_used)) {
        return last_used;
    }
    return py::none();
}

py::object last_used_chrome_profile_directory(loom::Scope g) {
    // Any exception while locating, reading or parsing Local State is logged at debug level and
    // becomes None, so the caller's last fallback simply finds nothing.
    loom::Outcome found = loom::try_call([&] { return last_used_from_local_state(g); });
    if (found.failed()) {
        found.log(g["logger"].attr("debug"),
                  "Failed to resolve Chrome last-used profile directory");
        return py::none();
    }
    return found.value();
}
LOOM_DEF("_last_used_chrome_profile_directory", last_used_chrome_profile_directory,
         .returns = "str | None");

py::object directory_of_source_profile(const loom::Scope& g, py::handle source_profile) {
    py::object resolve_profile = g.import_from("tide_loom_cli.profile.transfer", "resolve_profile");
    py::object resolved = resolve_profile(loom::to_str(source_profile));
    py::object path = py::none();
    if (loom::truthy(resolved)) {
        path = resolved.attr("path");
    }
    // When resolve_profile finds nothing, None reaches the path helper and so None comes back. A
    // resolved path whose name does not look like a Chrome profile directory also yields None.
    return g["_chrome_profile_directory_from_path"](path);
}

// Tries three sources in order: the resolved source_profile, then the name of the browser's own
// profile path, then Chrome's last-used profile. The first truthy directory name wins. attr_or
// lets a browser object without either attribute fall through to the next source.
py::object resolve_chrome_direct_profile_directory(loom::Scope g, py::object browser) {
    py::object source_profile = g.attr_or(browser, "source_profile", py::none());
    if (loom::truthy(source_profile)) {
        loom::Outcome from_source =
            loom::try_call([&] { return directory_of_source_profile(g, source_profile); });
        // A failure here is logged and falls through to the browser's own profile path rather than
        // aborting the lookup.
        if (from_source.failed()) {
            from_source.log(g["logger"].attr("debug"),
                            "Failed to resolve chrome-direct source profile %s", source_profile);
        } else if (loom::truthy(from_source.value())) {
            return from_source.value();
        }
    }
    py::object profile = g.attr_or(browser, "profile", py::none());
    py::object from_profile = g["_chrome_profile_directory_from_path"](profile);
    if (loom::truthy(from_profile)) {
        return from_profile;
    }
    return g["_last_used_chrome_profile_directory"]();
}
LOOM_DEF("_resolve_chrome_direct_profile_directory", resolve_chrome_direct_profile_directory,
         .params = {loom::arg("browser").ann("object")}, .returns = "str | None");

}  // namespace
}  // namespace fleet
