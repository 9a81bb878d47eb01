// The local proxy choice of a stealth browser pushed to the server before it opens.
#include "fleet.hpp"

namespace fleet {
namespace {

// Only stealth browsers are pushed. The stored proxy_type code picks the one field that is sent: 0
// sends dynamic_proxy as the region, 1 sends custom_proxy, ProxyType.STATIC sends static_proxy_id,
// and 2 sends none of them. The unpicked fields go as none. An unknown code sends nothing.
void push_proxy(const loom::Scope& g, const py::object& browser) {
    if (!is_browser_type(g, g.attr_or(browser, "type", py::none()), "STEALTH")) {
        return;
    }
    py::object code = g.attr_or(browser, "proxy_type", py::none());
    py::object static_code = loom::to_int(g["ProxyType"].attr("STATIC"));
    bool is_dynamic = code.equal(py::int_(0));
    bool is_custom = code.equal(py::int_(1));
    bool is_none = code.equal(py::int_(2));
    bool is_static = code.equal(static_code);
    if (!is_dynamic && !is_custom && !is_none && !is_static) {
        return;
    }
    py::object settings = g["_require_api_key"]("browser open");
    py::object manager_class = g.import_from("tide_loom_kernel", "BrowserManager");
    py::object proxy =
        is_custom ? g.attr_or(browser, "custom_proxy", py::none()) : py::object(py::none());
    py::object region =
        is_dynamic ? g.attr_or(browser, "dynamic_proxy", py::none()) : py::object(py::none());
    py::object static_id =
        is_static ? g.attr_or(browser, "static_proxy_id", py::none()) : py::object(py::none());
    // An empty region or URL stops the push. For the static id only none counts as missing, so an
    // id of 0 is still sent.
    if ((is_dynamic && !loom::truthy(region)) || (is_custom && !loom::truthy(proxy)) ||
        (is_static && static_id.is_none())) {
        return;
    }
    py::object km = manager_class("config"_a = settings.attr("kernel_config")());
    // The update coroutine runs to completion in a fresh event loop. A reply whose success is
    // false is only logged as a warning, not raised.
    py::object result = g["asyncio"].attr("run")(
        km.attr("update_browser")(g.attr(browser, "id"), "proxy"_a = proxy, "proxy_type"_a = code,
                                  "proxy_region"_a = region, "static_proxy_id"_a = static_id));
    if (!loom::truthy(g.attr(result, "success"))) {
        g["logger"].attr("warning")("Failed to sync stealth proxy %s before open: %s",
                                    g.attr_or(browser, "id", py::str("")), g.attr(result, "error"));
    }
}

// Best effort: any exception from the push, the missing-key error included, is logged as a warning
// with its details, and none is returned.
py::object sync_stealth_proxy_to_server(loom::Scope g, py::object browser) {
    loom::Outcome pushed = loom::try_call([&] { push_proxy(g, browser); });
    if (pushed.failed()) {
        pushed.log(g["logger"].attr("warning"), "Failed to sync stealth proxy before open");
    }
    return py::none();
}
LOOM_DEF("_sync_stealth_proxy_to_server", sync_stealth_proxy_to_server,
         .params = {loom::arg("browser").ann("object")}, .returns = "None",
         .doc = "Best-effort sync for local legacy proxy state before start-config.");

}  // namespace
}  // namespace fleet
