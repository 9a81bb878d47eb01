// Local ports and the launch payload of the proxy gateway: its inbound proxy, upstream list and
// local web server.
#include "proxy/proxy_url.hpp"

namespace ignite {
namespace {

// Lets the operating system choose a free loopback port. The probe socket is closed before
// returning, so the port is only free at the moment of the pick.
py::object pick_loopback_port(const loom::Scope& g) {
    py::object sockets = g["_socket"];
    py::object context =
        sockets.attr("socket")(sockets.attr("AF_INET"), sockets.attr("SOCK_STREAM"));
    return loom::with(context, [&](py::object sock) {
        sock.attr("setsockopt")(sockets.attr("SOL_SOCKET"), sockets.attr("SO_REUSEADDR"), 1);
        sock.attr("bind")(py::make_tuple("127.0.0.1", 0));
        py::object address = sock.attr("getsockname")();
        return loom::to_int(py::object(address[py::int_(1)]));
    });
}

py::object pick_available_debug_port(loom::Scope g) {
    return pick_loopback_port(g);
}
LOOM_DEF("_pick_available_debug_port", pick_available_debug_port, .returns = "int",
         .doc = "Return an available local TCP port for Chrome remote debugging.");

py::object pick_available_local_port(loom::Scope g) {
    return pick_loopback_port(g);
}
LOOM_DEF("_pick_available_local_port", pick_available_local_port, .returns = "int",
         .doc = "Return an available local TCP port for local gateway services.");

// A scheme-less proxy is read as socks5; a missing host or port is kept as "" and 0.
py::object normalize_proxy_info(loom::Scope g, py::object raw_proxy) {
    py::object parsed = parse_proxy_url(g, raw_proxy);
    py::object host = parsed.attr("hostname");
    if (!loom::truthy(host)) {
        host = py::str("");
    }
    py::object port = parsed.attr("port");
    if (!loom::truthy(port)) {
        port = py::int_(0);
    }
    py::object proxy_type = proxy_protocol(parsed);
    py::object username = parsed.attr("username");
    py::object password = parsed.attr("password");
    return g["GatewayProxyInfo"]("proxy_type"_a = proxy_type, "idx"_a = "0", "address"_a = host,
                                 "port"_a = port, "username"_a = username, "password"_a = password);
}
LOOM_DEF("_normalize_proxy_info", normalize_proxy_info,
         .params = {loom::arg("raw_proxy").ann("str")}, .returns = "GatewayProxyInfo");

py::object build_proxy_infos(loom::Scope g, py::object raw_proxy) {
    py::list infos;
    if (loom::truthy(raw_proxy) && loom::truthy(raw_proxy.attr("strip")())) {
        infos.append(g["_normalize_proxy_info"](raw_proxy));
    } else {
        // No upstream proxy: the gateway goes out directly.
        infos.append(g["GatewayProxyInfo"]("proxy_type"_a = "direct", "idx"_a = "0"));
    }
    return infos;
}
LOOM_DEF("_build_proxy_infos", build_proxy_infos,
         .params = {loom::arg("raw_proxy").ann("str | None")}, .returns = "list[GatewayProxyInfo]");

// An "http" inbound proxy in front of a real upstream proxy is how a custom proxy is served.
py::object uses_standalone_custom_gateway_config(py::object payload) {
    if (py::object(payload.attr("inbound_info").attr("proxy_type")).not_equal(py::str("http"))) {
        return py::bool_(false);
    }
    for (py::handle info : payload.attr("proxy_infos")) {
        if (py::object(info.attr("proxy_type")).not_equal(py::str("direct"))) {
            return py::bool_(true);
        }
    }
    return py::bool_(false);
}
LOOM_DEF("_uses_standalone_custom_gateway_config", uses_standalone_custom_gateway_config,
         .params = {loom::arg("payload").ann("GatewayLaunchPayload")}, .returns = "bool");

// The browser id is part of the signature only: the payload does not carry it.
py::object build_gateway_launch_payload(loom::Scope g, py::object self, py::object /*browser_id*/,
                                        py::object gateway_ipc_name, py::object proxy_url,
                                        py::object inbound_proxy_type) {
    py::object raw_proxy = proxy_url.is(g["_UNSET"]) ? py::none() : proxy_url;
    py::object proxy_infos = g["_build_proxy_infos"](raw_proxy);
    py::object inbound_port = g["_pick_available_local_port"]();
    py::object web_server_port = g["_pick_available_local_port"]();
    py::object runtime_dir = self.attr("_paths").attr("runtime_dir");
    py::str log_path(runtime_dir / py::str("gateway-logs"));
    py::str log_level(self.attr("_config").attr("get")("gateway_log_level", "info"));

    py::object secrets = g["secrets"];
    py::object username = secrets.attr("token_hex")(4);
    py::object password = secrets.attr("token_hex")(6);
    py::object inbound_info = g["GatewayInboundInfo"](
        "port"_a = inbound_port, "username"_a = username, "password"_a = password,
        "proxy_type"_a = inbound_proxy_type, "address"_a = "127.0.0.1");
    py::object web_server_info =
        g["GatewayWebServerInfo"]("web_server_port"_a = py::str(web_server_port),
                                  "web_server_token"_a = secrets.attr("token_urlsafe")(15));
    return g["GatewayLaunchPayload"](
        "log_path"_a = log_path, "named_pipe_address"_a = gateway_ipc_name,
        "log_level"_a = log_level, "inbound_info"_a = inbound_info, "proxy_infos"_a = proxy_infos,
        "web_server_info"_a = web_server_info);
}
LOOM_METHOD(kService, "_build_gateway_launch_payload", build_gateway_launch_payload,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str"),
                       loom::arg("gateway_ipc_name").ann("str"),
                       loom::kw("proxy_url", g["_UNSET"]).ann("Any"),
                       loom::kw("inbound_proxy_type", py::str("socks5")).ann("str")},
            .returns = "GatewayLaunchPayload");

}  // namespace
}  // namespace ignite
