// The kernel's browser manager, the command side's way to the server's browsers.
#include "fleet.hpp"
#include "support/server_listing.hpp"

namespace fleet {

// Builds the kernel's BrowserManager from the settings' kernel config, so every server call made
// through it uses those settings.
py::object kernel_browser_manager(const loom::Scope& g, py::handle settings) {
    py::object manager_class = g.import_from("tide_loom_kernel", "BrowserManager");
    // Only a ValueError from building the manager is turned into the bridge error; any other
    // exception goes up unchanged.
    loom::Outcome built = loom::try_call(
        [&] { return manager_class("config"_a = settings.attr("kernel_config")()); });
    built.reraise_unless(g["ValueError"]);
    if (built.failed()) {
        auto handling = built.handling();
        // The ValueError's text is folded onto one line and the original error is chained as the
        // cause.
        loom::raise_from(
            g["RegistryKernelBridgeError"](py::str("Unusable tide-loom server settings: ") +
                                           one_line(built.message())),
            built.error());
    }
    return built.value();
}

}  // namespace fleet
