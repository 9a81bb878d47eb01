// The normalised proxy choice of one start and the proxy blocks of the start-configuration
// request.
#include "ignite.hpp"

namespace ignite {

// This registrar has external linkage, as do the def_ registrars below; the field order fixes the
// positional order that normalize_explicit_proxy_settings relies on.
void def_proxy_launch_settings(loom::Module& m) {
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

namespace {

// `value if value and value.strip() else None`: blank text means "not given", kept text stays
// untrimmed.
py::object non_blank_or_none(const py::object& value) {
    if (loom::truthy(value) && loom::truthy(value.attr("strip")())) {
        return value;
    }
    return py::none();
}

// Maps inbound info into the request's proxy block: proxy_type becomes scheme, address host,
// username user_name; each attribute is read through the scope's attr helper.
py::object build_start_config_proxy(loom::Scope g, py::object inbound_info) {
    py::dict block;
    block["scheme"] = g.attr(inbound_info, "proxy_type");
    block["host"] = g.attr(inbound_info, "address");
    block["port"] = g.attr(inbound_info, "port");
    block["password"] = g.attr(inbound_info, "password");
    block["user_name"] = g.attr(inbound_info, "username");
    return block;
}

// Returns None when the input is absent or blank, or when the parsed URL lacks a host or port;
// otherwise a StartConfigCustomProxy.
py::object build_start_config_custom_proxy(loom::Scope g, py::object raw_proxy) {
    if (loom::is_none(non_blank_or_none(raw_proxy))) {
        return py::none();
    }
    // Parsing uses the trimmed text, while the normalizer stores the untrimmed one as
    // custom_proxy_url.
    py::object proxy = raw_proxy.attr("strip")();
    // Without a scheme the URL is read as socks5, so "user:pw@host:1080" parses to host "host",
    // port 1080, username "user", password "pw".
    if (!proxy.contains("://")) {
        proxy = py::str("socks5://") + proxy;
    }
    py::object parsed = g["urlparse"](proxy);
    // The port is read only once a host is known, so a malformed port without a host is
    // simply unusable rather than an error.
    if (!loom::truthy(g.attr(parsed, "hostname")) || loom::is_none(g.attr(parsed, "port"))) {
        return py::none();
    }
    // An empty scheme, as in "://host:1080", also falls back to socks5, and the protocol is
    // lower-cased.
    py::object scheme = g.attr(parsed, "scheme");
    if (!loom::truthy(scheme)) {
        scheme = py::str("socks5");
    }
    py::object protocol = loom::lower(scheme);
    py::object host = g.attr(parsed, "hostname");
    py::object port = g.attr(parsed, "port");
    py::object username = g.attr(parsed, "username");
    py::object password = g.attr(parsed, "password");
    return g["StartConfigCustomProxy"](py::arg("proxy_protocol") = protocol,
                                       py::arg("proxy_host") = host, py::arg("proxy_port") = port,
                                       py::arg("proxy_username") = username,
                                       py::arg("proxy_password") = password);
}

// TypeError and ValueError from the conversion mean no usable integer; any other error is rethrown
// unchanged.
py::object coerce_int_or_none(py::object value) {
    if (loom::is_none(value)) {
        return py::none();
    }
    try {
        return loom::to_int(value);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) {
            return py::none();
        }
        throw;
    }
}

py::object normalize_explicit_proxy_settings(loom::Scope g, py::object proxy_type,
                                             py::object proxy_url, py::object proxy_region,
                                             py::object static_proxy_id) {
    // An unconvertible type becomes None and so triggers the inference below; a static id that
    // fails conversion is simply treated as absent.
    py::object coerced_proxy_type = g["_coerce_int_or_none"](proxy_type);
    py::object coerced_static_proxy_id = g["_coerce_int_or_none"](static_proxy_id);
    proxy_url = non_blank_or_none(proxy_url);
    proxy_region = non_blank_or_none(proxy_region);

    py::object types = g["ProxyType"];
    // Enum members become ints so equal compares like with like against the coerced type.
    py::object dynamic = loom::to_int(types.attr("DYNAMIC"));
    py::object custom = loom::to_int(types.attr("CUSTOM"));
    py::object fixed = loom::to_int(types.attr("STATIC"));
    py::object none_kind = loom::to_int(types.attr("NONE"));

    // Without an explicit type the choice is inferred: a region wins over a URL, a URL over a
    // static id.
    if (loom::is_none(coerced_proxy_type)) {
        if (!loom::is_none(proxy_region)) {
            coerced_proxy_type = dynamic;
        } else if (!loom::is_none(proxy_url)) {
            coerced_proxy_type = custom;
        } else if (!loom::is_none(coerced_static_proxy_id)) {
            coerced_proxy_type = fixed;
        }
    }

    py::object settings = g["_ProxyLaunchSettings"];
    py::object none = py::none();
    // Values belonging to another kind are dropped; an unusable choice is the all-None record.
    if (coerced_proxy_type.equal(dynamic)) {
        // Example: region "eu" with a URL and no type gives (DYNAMIC, None, "eu", None, None).
        return settings(dynamic, none, proxy_region, none, none);
    }
    if (coerced_proxy_type.equal(custom)) {
        // A URL that yields no custom proxy gives the all-None record, so no custom kind is
        // reported without a host and port.
        py::object custom_proxy = g["_build_start_config_custom_proxy"](proxy_url);
        if (loom::is_none(custom_proxy)) {
            return settings(none, none, none, none, none);
        }
        return settings(custom, proxy_url, none, none, custom_proxy);
    }
    if (coerced_proxy_type.equal(fixed)) {
        // STATIC needs an id; without one the record is all None.
        if (loom::is_none(coerced_static_proxy_id)) {
            return settings(none, none, none, none, none);
        }
        return settings(fixed, none, none, coerced_static_proxy_id, none);
    }
    if (coerced_proxy_type.equal(none_kind)) {
        // NONE stays a kind of its own, unlike the all-None record whose proxy_type is None.
        return settings(none_kind, none, none, none, none);
    }
    // Reached by any other integer, such as a type code outside the four kinds.
    return settings(none, none, none, none, none);
}

}  // namespace

// Each def_ function registers a helper under the Python name that other code, and the normalizer
// itself through g, looks up.
void def_build_start_config_proxy(loom::Module& m) {
    m.def({.name = "_build_start_config_proxy",
           .params = {loom::arg("inbound_info").ann("GatewayInboundInfo")},
           .returns = "dict[str, Any]"},
          build_start_config_proxy);
}

void def_build_start_config_custom_proxy(loom::Module& m) {
    m.def({.name = "_build_start_config_custom_proxy",
           .params = {loom::arg("raw_proxy").ann("str | None")},
           .returns = "StartConfigCustomProxy | None"},
          build_start_config_custom_proxy);
}

void def_coerce_int_or_none(loom::Module& m) {
    m.def({.name = "_coerce_int_or_none",
           .params = {loom::arg("value").ann("Any")},
           .returns = "int | None"},
          coerce_int_or_none);
}

// Parameters are keyword-only, so callers must name all four.
void def_normalize_explicit_proxy_settings(loom::Module& m) {
    m.def({.name = "_normalize_explicit_proxy_settings",
           .params = {loom::kw("proxy_type").ann("Any"), loom::kw("proxy_url").ann("str | None"),
                      loom::kw("proxy_region").ann("str | None"),
                      loom::kw("static_proxy_id").ann("Any")},
           .returns = "_ProxyLaunchSettings"},
          normalize_explicit_proxy_settings);
}

}  // namespace ignite
