// Request bodies of the browser operations. Values go in unchanged; a custom proxy URL is sent
// only as its parts.
#include "atlas.hpp"

namespace atlas {
namespace {

// The proxy choice's code of a custom proxy URL.
constexpr int kCustomProxyType = 1;

// The parts of a parsed proxy URL under the server's field names, in the order they are sent.
struct ProxyPart {
    const char* part;
    const char* key;
    bool is_port;
};
constexpr ProxyPart kProxyParts[] = {
    {"scheme", "proxy_protocol", false},   {"hostname", "proxy_host", false},
    {"port", "proxy_port", true},          {"username", "proxy_username", false},
    {"password", "proxy_password", false},
};

void put_unless_none(py::dict& payload, const char* key, const py::object& value) {
    if (!value.is_none()) {
        payload[key] = value;
    }
}

py::object build_create_payload(py::object self, py::object name, py::object description,
                                py::object mode, py::object os_type, py::object os_arch,
                                py::object advanced, py::object proxy, py::object proxy_type,
                                py::object proxy_region, py::object static_proxy_id) {
    py::dict payload;
    payload["name"] = name;
    payload["mode"] = mode;
    put_unless_none(payload, "description", description);
    put_unless_none(payload, "osType", os_type);
    put_unless_none(payload, "osArch", os_arch);
    put_unless_none(payload, "advanced", advanced);
    put_unless_none(payload, "proxy_type", proxy_type);
    put_unless_none(payload, "proxy_region", proxy_region);
    put_unless_none(payload, "static_proxy_id", static_proxy_id);
    // The URL travels only for a custom proxy, and then only as its parts.
    if (loom::truthy(proxy) && proxy_type.equal(py::int_(kCustomProxyType))) {
        self.attr("_add_parsed_proxy_fields")(payload, proxy);
    }
    return payload;
}
LOOM_METHOD(kClient, "_build_create_payload", build_create_payload,
            .params = new_browser_parameters(), .returns = "dict[str, Any]");

void add_parsed_proxy_fields(loom::Scope g, py::object payload, py::object proxy_url) {
    py::object parsed = parse_proxy_url(g, proxy_url);
    for (const ProxyPart& field : kProxyParts) {
        if (loom::truthy(parsed.attr(field.part))) {
            payload[field.key] = parsed.attr(field.part);
        }
    }
}
LOOM_STATICMETHOD(kClient, "_add_parsed_proxy_fields", add_parsed_proxy_fields,
                  .params = {loom::arg("payload").ann("dict[str, Any]"),
                             loom::arg("proxy_url").ann("str")},
                  .returns = "None",
                  .doc = "Parse proxy URL (socks5://user:pass@host:port) into API fields.");

py::object build_update_payload(loom::Scope g, py::object /*self*/, py::object description,
                                py::object mode, py::object name, py::object proxy_type,
                                py::object proxy_region, py::object proxy,
                                py::object static_proxy_id) {
    py::dict payload;
    put_unless_none(payload, "name", name);
    put_unless_none(payload, "description", description);
    put_unless_none(payload, "mode", mode);
    put_unless_none(payload, "proxy_type", proxy_type);
    put_unless_none(payload, "proxy_region", proxy_region);
    put_unless_none(payload, "static_proxy_id", static_proxy_id);
    // All five or none: empty text as the proxy clears it on the server.
    if (!proxy.is_none()) {
        py::object parsed = parse_proxy_url(g, proxy);
        for (const ProxyPart& field : kProxyParts) {
            py::object value = parsed.attr(field.part);
            if (!loom::truthy(value)) {
                value = field.is_port ? py::object(py::int_(0)) : py::object(py::str(""));
            }
            payload[field.key] = value;
        }
    }
    return payload;
}
LOOM_METHOD(kClient, "_build_update_payload", build_update_payload,
            .params = {loom::arg("self"), loom::arg("description", py::none()).ann("str | None"),
                       loom::arg("mode", py::none()).ann("str | None"),
                       loom::arg("name", py::none()).ann("str | None"),
                       loom::arg("proxy_type", py::none()).ann("int | None"),
                       loom::arg("proxy_region", py::none()).ann("str | None"),
                       loom::arg("proxy", py::none()).ann("str | None"),
                       loom::arg("static_proxy_id", py::none()).ann("int | None")},
            .returns = "dict[str, Any]");

py::object build_delete_payload(py::object /*self*/, py::object browser_id) {
    return py::dict("browser_id"_a = browser_id);
}
LOOM_METHOD(kClient, "_build_delete_payload", build_delete_payload,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str")},
            .returns = "dict[str, Any]");

py::object build_list_payload(py::object /*self*/, py::object limit) {
    return py::dict("limit"_a = limit);
}
LOOM_METHOD(kClient, "_build_list_payload", build_list_payload,
            .params = {loom::arg("self"), loom::arg("limit", py::int_(20)).ann("int")},
            .returns = "dict[str, Any]");

py::object build_refresh_fingerprint_payload(py::object /*self*/, py::object browser_id) {
    return py::dict("browser_id"_a = browser_id);
}
LOOM_METHOD(kClient, "_build_refresh_fingerprint_payload", build_refresh_fingerprint_payload,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str")},
            .returns = "dict[str, Any]");

}  // namespace
std::vector<loom::Param> new_browser_parameters() {
    return {loom::arg("self"),
            loom::arg("name").ann("str"),
            loom::arg("description", py::none()).ann("str | None"),
            loom::arg("mode", py::str("normal")).ann("str"),
            loom::arg("os_type", py::none()).ann("str | None"),
            loom::arg("os_arch", py::none()).ann("str | None"),
            loom::arg("advanced", py::none()).ann("dict[str, Any] | None"),
            loom::arg("proxy", py::none()).ann("str | None"),
            loom::arg("proxy_type", py::none()).ann("int | None"),
            loom::arg("proxy_region", py::none()).ann("str | None"),
            loom::arg("static_proxy_id", py::none()).ann("int | None")};
}

}  // namespace atlas
