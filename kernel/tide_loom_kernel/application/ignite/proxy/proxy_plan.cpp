// The proxy choice of a plan and the gateway payload built for it.
#include "proxy/proxy_plan.hpp"

#include "outside_text.hpp"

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

bool is_given(const py::object& text) {
    return loom::truthy(text) && loom::truthy(text.attr("strip")());
}

// "Invalid proxy_url: it must be text, not int" for the first of the two texts that is given
// (true) but is no text; else None. Only its kind is named: a value may hold a password.
py::object non_text_option(const loom::Scope& g, const py::object& options) {
    for (const char* key : {"proxy_url", "proxy_region"}) {
        py::object value = options.attr("get")(key);
        if (loom::truthy(value) && !loom::is_str(value)) {
            return py::str("Invalid {}: it must be text, not {}")
                .format(key, g["type"](value).attr("__name__"));
        }
    }
    return py::none();
}

// A custom proxy URL is given and chosen: by the proxy type, or, without one, by the URL itself
// (a region would choose the dynamic proxy).
bool chooses_custom_url(const loom::Scope& g, const py::object& options) {
    if (!is_given(options.attr("get")("proxy_url"))) {
        return false;
    }
    py::object proxy_type = g["_coerce_int_or_none"](options.attr("get")("proxy_type"));
    if (proxy_type.is_none()) {
        return !is_given(options.attr("get")("proxy_region"));
    }
    return proxy_type.equal(proxy_code(g, "CUSTOM"));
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
    py::object not_text = non_text_option(g, options);
    if (!not_text.is_none()) {
        return not_text;
    }
    loom::Outcome normalized = loom::try_call([&] { return normalized_settings(g, options); });
    // The URL may carry a password: the message names neither it nor the parser's text.
    py::str unreadable_url(
        "Invalid proxy URL: its host or port is missing or cannot be read; give a host and a "
        "port from 1 to 65535");
    if (normalized.failed_with(PyExc_ValueError)) {
        return unreadable_url;
    }
    if (normalized.failed()) {
        return cut_long_text(py::str("Invalid proxy settings: ") + normalized.message());
    }
    if (chooses_custom_url(g, options)) {
        py::object custom_proxy = normalized.value().attr("custom_proxy");
        if (custom_proxy.is_none() ||
            py::object(custom_proxy.attr("proxy_port")).equal(py::int_(0))) {
            return unreadable_url;
        }
    }
    return py::none();
}

ProxyPlan plan_proxy_choice(const loom::Scope& g, const py::object& service,
                            const py::object& browser_id, const py::object& gateway_ipc_name,
                            const py::object& options) {
    py::object not_text = non_text_option(g, options);
    if (!not_text.is_none()) {
        loom::raise(g["ValueError"](not_text));
    }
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
