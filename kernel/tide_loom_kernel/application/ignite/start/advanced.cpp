// What the start-configuration request says about the client and the browser's screen.
#include "ignite.hpp"

namespace ignite {
namespace {

// Builds the client and screen parts of a start-configuration request. Each helper is registered
// under a module-level name, and the advanced builder calls the headless check through that name.
// Headless is the only case that changes the resolution from its default.
constexpr const char* kFallbackClientVersion = "0.1.0";
constexpr const char* kHeadlessResolution = "1920*1080";

py::object client_runtime_version(loom::Scope g) {
    // Imported on each call: the kernel also runs without the client package.
    loom::Outcome imported =
        loom::try_call([&] { return g.import_from("tide_loom_cli", "__version__"); });
    // A missing package, a failing import or an empty version all give the fallback.
    if (imported.failed() || !loom::truthy(imported.value())) {
        return py::str(kFallbackClientVersion);
    }
    return py::str(imported.value());
}
LOOM_DEF("_client_runtime_version", client_runtime_version, .returns = "str");

py::object coerce_browser_mode(loom::Scope g, py::object value) {
    py::object mode = g["BrowserProfileMode"];
    // A falsy value such as None or an empty string becomes NORMAL's own value.
    py::object candidate = loom::truthy(value) ? value : mode.attr("NORMAL").attr("value");
    loom::Outcome coerced = loom::try_call([&] { return mode(candidate); });
    // Only a ValueError, as from an unknown name like "bogus", falls back to NORMAL; any other
    // exception propagates.
    coerced.reraise_unless(PyExc_ValueError);
    return coerced.failed() ? py::object(mode.attr("NORMAL")) : coerced.value();
}
LOOM_DEF("_coerce_browser_mode", coerce_browser_mode, .params = {loom::arg("value").ann("Any")},
         .returns = "BrowserProfileMode");

py::object start_uses_headless(py::object kwargs) {
    if (loom::truthy(kwargs.attr("get")("headless", false))) {
        return py::bool_(true);
    }
    py::object args = kwargs.attr("get")("extra_browser_args");
    if (!loom::truthy(args)) {
        args = py::list();
    }
    py::str flag("--headless");
    py::str flag_with_value("--headless=");
    // "--headless" and "--headless=new" count, but "--headless-x" does not, since it neither
    // equals the flag nor starts with "--headless=".
    for (py::handle arg : args) {
        py::str text(arg);
        if (text.equal(flag) || loom::truthy(text.attr("startswith")(flag_with_value))) {
            return py::bool_(true);
        }
    }
    return py::bool_(false);
}
LOOM_DEF("_start_uses_headless", start_uses_headless,
         .params = {loom::arg("kwargs").ann("dict[str, Any]")}, .returns = "bool");

py::object build_start_config_advanced(loom::Scope g, py::object os_type, py::object kwargs) {
    py::object custom =
        g["AdvancedCustomConfig"]("resolution"_a = g["ResolutionConfig"]("switcher"_a = 1));
    // An OS type absent from the map gets code 1.
    py::object os_code = g["_OS_CODE_MAP"].attr("get")(os_type, 1);
    py::object advanced = g["AdvancedConfig"]("custom"_a = custom, "os"_a = os_code);
    // A browser that is not headless keeps the custom switcher 1 and no top-level resolution.
    advanced.attr("resolution") = py::none();
    if (loom::truthy(g["_start_uses_headless"](kwargs))) {
        // A headless browser has no screen to take the size from.
        py::object resolution =
            g["ResolutionConfig"]("switcher"_a = 2, "name"_a = kHeadlessResolution);
        // The same headless resolution object goes both inside the custom part and on the config
        // itself.
        advanced.attr("custom") = g["AdvancedCustomConfig"]("resolution"_a = resolution);
        advanced.attr("resolution") = resolution;
    }
    return advanced;
}
LOOM_DEF("_build_start_config_advanced", build_start_config_advanced,
         .params = {loom::arg("os_type").ann("str"), loom::arg("kwargs").ann("dict[str, Any]")},
         .returns = "AdvancedConfig");

}  // namespace
}  // namespace ignite
