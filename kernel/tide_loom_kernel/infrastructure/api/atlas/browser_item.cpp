// One server-side browser entry in the client's shape. The server spells keys in snake_case or
// camelCase; the snake_case key wins whenever it is present, whatever its value.
#include "atlas.hpp"

namespace atlas {
namespace {

py::object snake_or_camel(const py::object& item, const py::object& get, const char* snake,
                          const char* camel) {
    return loom::contains(item, py::str(snake)) ? get(snake) : get(camel);
}

py::object normalize_browser_item(py::object item) {
    py::object get = item.attr("get");
    py::object browser_id = get("browser_id");
    if (!loom::truthy(browser_id)) {
        browser_id = get("id");
    }
    py::dict normalized;
    normalized["browser_id"] = browser_id;
    for (const char* key : {"name", "description", "mode", "proxy"}) {
        normalized[key] = get(key);
    }
    normalized["proxy_type"] = snake_or_camel(item, get, "proxy_type", "proxyType");
    normalized["proxy_region"] = snake_or_camel(item, get, "proxy_region", "proxyRegion");
    if (loom::contains(item, py::str("static_proxy_id")) ||
        loom::contains(item, py::str("staticProxyId"))) {
        normalized["static_proxy_id"] =
            snake_or_camel(item, get, "static_proxy_id", "staticProxyId");
    }
    return normalized;
}
LOOM_STATICMETHOD(kClient, "_normalize_browser_item", normalize_browser_item,
                  .params = {loom::arg("item").ann("dict[str, Any]")}, .returns = "dict[str, Any]");

}  // namespace
}  // namespace atlas
