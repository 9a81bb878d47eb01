// The proxy choice of a plan and the gateway payload built for it.
#include "proxy/proxy_plan.hpp"

namespace ignite {
namespace {

py::object proxy_code(const loom::Scope& g, const char* member) {
    return loom::to_int(g["ProxyType"].attr(member));
}

bool all_direct(const py::object& payload) {
    py::str direct("direct");
    for (py::handle info : payload.attr("proxy_infos")) {
        if (!py::object(info.attr("proxy_type")).equal(direct)) {
            return false;
        }
    }
    return true;
}

py::object normalized_settings(const loom::Scope& g, const py::object& options) {
    return g["_normalize_explicit_proxy_settings"](
        "proxy_type"_a = options.attr("get")("proxy_type"),
        "proxy_url"_a = options.attr("get")("proxy_url"),
        "proxy_region"_a = options.attr("get")("proxy_region"),
        "static_proxy_id"_a = options.attr("get")("static_proxy_id"));
}

}  // namespace

py::object invalid_proxy_message(const loom::Scope& g, const py::object& options) {
    loom::Outcome normalized = loom::try_call([&] { return normalized_settings(g, options); });
    normalized.reraise_unless(PyExc_ValueError);
    if (!normalized.failed()) {
        return py::none();
    }
    // The URL may carry a password: the message names neither.
    return py::str(
        "Invalid proxy URL: its host or port cannot be read; give the port as a number "
        "from 0 to 65535");
}

ProxyPlan plan_proxy_choice(const loom::Scope& g, const py::object& service,
                            const py::object& browser_id, const py::object& gateway_ipc_name,
                            const py::object& options) {
    ProxyPlan plan;
    plan.settings = normalized_settings(g, options);
    py::object proxy_type = plan.settings.attr("proxy_type");
    py::object custom_url = plan.settings.attr("custom_proxy_url");
    py::object proxy_url = custom_url.is_none() ? g["_UNSET"] : custom_url;
    bool custom = proxy_type.equal(proxy_code(g, "CUSTOM"));
    plan.gateway_launch_payload = service.attr("_build_gateway_launch_payload")(
        browser_id, gateway_ipc_name, "proxy_url"_a = proxy_url,
        "inbound_proxy_type"_a = custom ? "http" : "socks5");

    plan.local_is_direct = all_direct(plan.gateway_launch_payload);
    py::set gateway_types;
    for (const char* member : {"DYNAMIC", "CUSTOM", "STATIC"}) {
        gateway_types.add(proxy_code(g, member));
    }
    plan.proxy_gateway_types = gateway_types;
    // An explicit proxy type decides alone; without one, the payload's upstreams do.
    plan.local_needs_proxy =
        proxy_type.is_none() ? !plan.local_is_direct : loom::contains(gateway_types, proxy_type);
    plan.custom_proxy_uses_standalone_gateway_config = plan.local_needs_proxy && custom;
    return plan;
}

}  // namespace ignite
