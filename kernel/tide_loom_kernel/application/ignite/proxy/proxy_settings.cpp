// The normalised proxy choice of one start and the proxy blocks of the start-configuration
// request.
#include "proxy/proxy_url.hpp"

namespace ignite {
namespace {

// Registers a frozen, slotted dataclass whose fields, in this order, are the positional arguments
// the normalizer passes: type, custom URL, region, static id, parsed custom proxy.
void define_proxy_launch_settings(const loom::Module& m) {
    py::object settings =
        loom::new_class(m, {.name = "_ProxyLaunchSettings"}, [](loom::ClassBody& c) {
            c.field("proxy_type", "int | None");
            c.field("custom_proxy_url", "str | None");
            c.field("proxy_region", "str | None");
            c.field("static_proxy_id", "int | None");
            c.field("custom_proxy", "StartConfigCustomProxy | None");
        });
    m.bind("_ProxyLaunchSettings", loom::dataclass(settings, {.frozen = true, .slots = true}));
}
LOOM_BIND("_ProxyLaunchSettings", define_proxy_launch_settings);

// `value if value and value.strip() else None`: blank text means "not given", kept text stays
// untrimmed.
py::object non_blank_or_none(const py::object& value) {
    if (loom::truthy(value) && loom::truthy(value.attr("strip")())) {
        return value;
    }
    return py::none();
}

// Copies a gateway inbound description into the start-configuration proxy block, renaming
// proxy_type to scheme, address to host and username to user_name; the restart sends it built from
// the running gateway's inbound_info.
py::object build_start_config_proxy(py::object inbound_info) {
    py::dict block;
    block["scheme"] = inbound_info.attr("proxy_type");
    block["host"] = inbound_info.attr("address");
    block["port"] = inbound_info.attr("port");
    block["password"] = inbound_info.attr("password");
    block["user_name"] = inbound_info.attr("username");
    return block;
}
LOOM_DEF("_build_start_config_proxy", build_start_config_proxy,
         .params = {loom::arg("inbound_info").ann("GatewayInboundInfo")},
         .returns = "dict[str, Any]");

py::object build_start_config_custom_proxy(loom::Scope g, py::object raw_proxy) {
    if (non_blank_or_none(raw_proxy).is_none()) {
        return py::none();
    }
    py::object parsed = parse_proxy_url(g, raw_proxy);
    // The port is read only once a host is known, so a malformed port without a host is
    // simply unusable rather than an error.
    if (!loom::truthy(parsed.attr("hostname")) || parsed.attr("port").is_none()) {
        return py::none();
    }
    py::object protocol = proxy_protocol(parsed);
    py::object host = parsed.attr("hostname");
    py::object port = parsed.attr("port");
    py::object username = parsed.attr("username");
    py::object password = parsed.attr("password");
    return g["StartConfigCustomProxy"]("proxy_protocol"_a = protocol, "proxy_host"_a = host,
                                       "proxy_port"_a = port, "proxy_username"_a = username,
                                       "proxy_password"_a = password);
}
LOOM_DEF("_build_start_config_custom_proxy", build_start_config_custom_proxy,
         .params = {loom::arg("raw_proxy").ann("str | None")},
         .returns = "StartConfigCustomProxy | None");

// None stays None; a value the integer conversion rejects with TypeError or ValueError also
// becomes None, so the normalizer treats the option as absent and may infer the kind instead; any
// other exception propagates.
py::object coerce_int_or_none(py::object value) {
    if (value.is_none()) {
        return py::none();
    }
    loom::Outcome coerced = loom::try_call([&] { return loom::to_int(value); });
    if (coerced.failed_with(PyExc_TypeError) || coerced.failed_with(PyExc_ValueError)) {
        return py::none();
    }
    if (coerced.failed()) {
        coerced.reraise();
    }
    return coerced.value();
}
LOOM_DEF("_coerce_int_or_none", coerce_int_or_none, .params = {loom::arg("value").ann("Any")},
         .returns = "int | None");

py::object normalize_explicit_proxy_settings(loom::Scope g, py::object proxy_type,
                                             py::object proxy_url, py::object proxy_region,
                                             py::object static_proxy_id) {
    // An explicit type that cannot be converted becomes None here and falls through to the
    // inference below.
    py::object coerced_proxy_type = g["_coerce_int_or_none"](proxy_type);
    py::object coerced_static_proxy_id = g["_coerce_int_or_none"](static_proxy_id);
    proxy_url = non_blank_or_none(proxy_url);
    proxy_region = non_blank_or_none(proxy_region);

    py::object types = g["ProxyType"];
    // The ProxyType members are compared as plain ints, since the coerced type is an int rather
    // than an enum member.
    py::object dynamic = loom::to_int(types.attr("DYNAMIC"));
    py::object custom = loom::to_int(types.attr("CUSTOM"));
    py::object fixed = loom::to_int(types.attr("STATIC"));
    py::object none_kind = loom::to_int(types.attr("NONE"));

    // Without an explicit type the choice is inferred: a region wins over a URL, a URL over a
    // static id.
    if (coerced_proxy_type.is_none()) {
        if (!proxy_region.is_none()) {
            coerced_proxy_type = dynamic;
        } else if (!proxy_url.is_none()) {
            coerced_proxy_type = custom;
        } else if (!coerced_static_proxy_id.is_none()) {
            coerced_proxy_type = fixed;
        }
    }

    py::object settings = g["_ProxyLaunchSettings"];
    py::object none = py::none();
    // Values belonging to another kind are dropped; an unusable choice is the all-None record.
    if (coerced_proxy_type.equal(dynamic)) {
        // Example: type None, region "eu" and a URL given: the region wins, so the record is
        // (DYNAMIC, None, "eu", None, None) and the URL is dropped.
        return settings(dynamic, none, proxy_region, none, none);
    }
    if (coerced_proxy_type.equal(custom)) {
        // A custom choice whose URL is absent, blank, or lacks a host or port keeps nothing: the
        // caller gets no proxy kind rather than a half-filled custom record.
        py::object custom_proxy = g["_build_start_config_custom_proxy"](proxy_url);
        if (custom_proxy.is_none()) {
            return settings(none, none, none, none, none);
        }
        // The untrimmed URL is kept alongside its parsed form.
        return settings(custom, proxy_url, none, none, custom_proxy);
    }
    if (coerced_proxy_type.equal(fixed)) {
        // An explicit STATIC type with no usable id likewise yields the all-None record.
        if (coerced_static_proxy_id.is_none()) {
            return settings(none, none, none, none, none);
        }
        return settings(fixed, none, none, coerced_static_proxy_id, none);
    }
    if (coerced_proxy_type.equal(none_kind)) {
        // NONE is kept as its own kind, distinct from the all-None record whose proxy_type is
        // None.
        return settings(none_kind, none, none, none, none);
    }
    // Any other integer, such as one outside the ProxyType values, ends here.
    return settings(none, none, none, none, none);
}
// Keyword-only parameters; the registered name is what callers look up through the module scope,
// so renaming it breaks them.
LOOM_DEF("_normalize_explicit_proxy_settings", normalize_explicit_proxy_settings,
         .params = {loom::kw("proxy_type").ann("Any"), loom::kw("proxy_url").ann("str | None"),
                    loom::kw("proxy_region").ann("str | None"),
                    loom::kw("static_proxy_id").ann("Any")},
         .returns = "_ProxyLaunchSettings");

}  // namespace
}  // namespace ignite
