// What the start-configuration request says about the client and the browser's screen.
#include "ignite.hpp"

namespace ignite {
namespace {

// Returned when the client package cannot be imported, or when it imports but its `__version__` is
// falsy, such as None or an empty string.
constexpr const char* kFallbackClientVersion = "0.1.0";
// Used as the resolution name whenever a start runs headless.
constexpr const char* kHeadlessResolution = "1920*1080";

py::object client_runtime_version(loom::Scope g) {
    py::object version;
    try {
        // Imported on each call: the kernel also runs without the client package.
        version = g.import_from("tide_loom_cli", "__version__");
    } catch (py::error_already_set& e) {
        // Only errors that `loom::is_exception` accepts fall back to the default version; any
        // other error is rethrown unchanged.
        if (!loom::is_exception(e)) {
            throw;
        }
        return py::str(kFallbackClientVersion);
    }
    if (!loom::truthy(version)) {
        return py::str(kFallbackClientVersion);
    }
    // `py::str` turns a version that is not a string into its text form.
    return py::str(version);
}

// A falsy value, such as None or "", becomes NORMAL's own value. A value the enum rejects with
// ValueError also ends as NORMAL, while any other error propagates. For example, a mode string the
// enum rejects gives BrowserProfileMode.NORMAL instead of raising.
py::object coerce_browser_mode(loom::Scope g, py::object value) {
    py::object candidate =
        loom::truthy(value) ? value : g["BrowserProfileMode"].attr("NORMAL").attr("value");
    try {
        return g["BrowserProfileMode"](candidate);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
    }
    return g["BrowserProfileMode"].attr("NORMAL");
}

// The `headless` flag decides first. Otherwise each extra argument is turned to text and checked,
// so "--headless=new" counts but "--headless-mode" does not.
py::object start_uses_headless(py::object kwargs) {
    if (loom::truthy(kwargs.attr("get")("headless", false))) {
        return py::bool_(true);
    }
    py::object args = kwargs.attr("get")("extra_browser_args");
    // A missing or None `extra_browser_args` is scanned as an empty list.
    if (!loom::truthy(args)) {
        args = py::list();
    }
    py::str flag("--headless");
    py::str flag_with_value("--headless=");
    for (py::handle arg : args) {
        py::str text(arg);
        if (text.equal(flag) || loom::truthy(text.attr("startswith")(flag_with_value))) {
            return py::bool_(true);
        }
    }
    return py::bool_(false);
}

// The default build is a custom resolution with switcher 1, and an OS code taken from
// `_OS_CODE_MAP`. An OS type missing from that map gets code 1. The top-level `resolution` stays
// None unless the start is headless.
py::object build_start_config_advanced(loom::Scope g, py::object os_type, py::object kwargs) {
    py::object custom = g["AdvancedCustomConfig"](
        py::arg("resolution") = g["ResolutionConfig"](py::arg("switcher") = 1));
    py::object os_code = g["_OS_CODE_MAP"].attr("get")(os_type, 1);
    py::object advanced = g["AdvancedConfig"](py::arg("custom") = custom, py::arg("os") = os_code);
    advanced.attr("resolution") = py::none();
    // The check goes through the registered `_start_uses_headless` name in scope `g`, not through
    // the C++ function directly.
    if (loom::truthy(g["_start_uses_headless"](kwargs))) {
        // A headless browser has no screen to take the size from.
        py::object resolution =
            g["ResolutionConfig"](py::arg("switcher") = 2, py::arg("name") = kHeadlessResolution);
        // Both `custom` and `resolution` are set to the same headless ResolutionConfig object.
        advanced.attr("custom") = g["AdvancedCustomConfig"](py::arg("resolution") = resolution);
        advanced.attr("resolution") = resolution;
    }
    return advanced;
}

}  // namespace

// Each `def_*` function registers one helper on the module under its underscored name, with the
// annotations given here.
void def_client_runtime_version(loom::Module& m) {
    m.def({.name = "_client_runtime_version", .returns = "str"}, client_runtime_version);
}

void def_coerce_browser_mode(loom::Module& m) {
    m.def({.name = "_coerce_browser_mode",
           .params = {loom::arg("value").ann("Any")},
           .returns = "BrowserProfileMode"},
          coerce_browser_mode);
}

void def_start_uses_headless(loom::Module& m) {
    m.def({.name = "_start_uses_headless",
           .params = {loom::arg("kwargs").ann("dict[str, Any]")},
           .returns = "bool"},
          start_uses_headless);
}

void def_build_start_config_advanced(loom::Module& m) {
    m.def({.name = "_build_start_config_advanced",
           .params = {loom::arg("os_type").ann("str"), loom::arg("kwargs").ann("dict[str, Any]")},
           .returns = "AdvancedConfig"},
          build_start_config_advanced);
}

}  // namespace ignite
