// Local ports and the launch payload of the proxy gateway: its inbound proxy, upstream list and
// local web server.
#include "ignite.hpp"

namespace ignite {
namespace {

// Lets the operating system choose a free loopback port. The probe socket is closed before
// returning, so the port is only free at the moment of the pick.
py::object pick_loopback_port(loom::Scope g) {
    // The socket module is read from the module-level name "_socket", which the module binds when
    // it loads.
    py::object sockets = g["_socket"];
    py::object context =
        sockets.attr("socket")(sockets.attr("AF_INET"), sockets.attr("SOCK_STREAM"));
    // `__exit__` is looked up on the type before `__enter__` runs, as a `with` statement does, so
    // the exit call exists on every path below.
    py::object exit = py::type::of(context).attr("__exit__");
    py::object sock = py::type::of(context).attr("__enter__")(context);
    py::object port;
    try {
        // SO_REUSEADDR lets the port be bound again right after this probe closes it, when the
        // caller hands it to the service that will listen on it.
        sock.attr("setsockopt")(sockets.attr("SOL_SOCKET"), sockets.attr("SO_REUSEADDR"), 1);
        sock.attr("bind")(py::make_tuple("127.0.0.1", 0));
        py::object address = sock.attr("getsockname")();
        port = loom::to_int(py::object(address[py::int_(1)]));
    } catch (py::error_already_set& e) {
        // `with`: the socket is closed on the way out and the error goes on.
        bool suppress = false;
        {
            loom::Handling handling(e);
            // A truthy return from `__exit__` swallows the error, as in a `with` block, and the
            // function then returns None instead of a port. Otherwise the original error is
            // rethrown.
            suppress = loom::truthy(exit(context, e.type(), e.value(), e.trace()));
        }
        if (!suppress) {
            throw;
        }
        return py::none();
    }
    // On the normal path the exit gets three Nones, so the socket is closed only after the port
    // number has been read.
    exit(context, py::none(), py::none(), py::none());
    return port;
}

// Both pickers share one implementation. They differ only in the docstring their registration
// gives.
py::object pick_available_debug_port(loom::Scope g) {
    return pick_loopback_port(g);
}

py::object pick_available_local_port(loom::Scope g) {
    return pick_loopback_port(g);
}

// A scheme-less proxy is read as socks5; a missing host or port is kept as "" and 0.
py::object normalize_proxy_info(loom::Scope g, py::object raw_proxy) {
    py::object proxy = raw_proxy.attr("strip")();
    if (!proxy.contains("://")) {
        proxy = py::str("socks5://") + proxy;
    }
    py::object parsed = g["urlparse"](proxy);
    py::object host = g.attr(parsed, "hostname");
    if (!loom::truthy(host)) {
        host = py::str("");
    }
    // urlparse gives None for an absent port, and raises ValueError for a non-numeric or
    // out-of-range port; that error goes on to the caller.
    py::object port = g.attr(parsed, "port");
    if (!loom::truthy(port)) {
        port = py::int_(0);
    }
    // The scheme can only be empty when the input already holds "://" with nothing before it. For
    // example, "://h:1" gets proxy_type "socks5".
    py::object scheme = g.attr(parsed, "scheme");
    if (!loom::truthy(scheme)) {
        scheme = py::str("socks5");
    }
    py::object proxy_type = loom::lower(scheme);
    // username and password stay None when the URL carries no credentials.
    py::object username = g.attr(parsed, "username");
    py::object password = g.attr(parsed, "password");
    // idx is always "0" because only one upstream is ever built here.
    return g["GatewayProxyInfo"](py::arg("proxy_type") = proxy_type, py::arg("idx") = "0",
                                 py::arg("address") = host, py::arg("port") = port,
                                 py::arg("username") = username, py::arg("password") = password);
}

// Always returns a one-element list: either the normalized proxy or a "direct" entry.
py::object build_proxy_infos(loom::Scope g, py::object raw_proxy) {
    py::list infos;
    // None, "" and whitespace-only strings all fall to the direct case. strip is called only once
    // the value is truthy.
    if (loom::truthy(raw_proxy) && loom::truthy(raw_proxy.attr("strip")())) {
        infos.append(g["_normalize_proxy_info"](raw_proxy));
    } else {
        // No upstream proxy: the gateway goes out directly.
        infos.append(g["GatewayProxyInfo"](py::arg("proxy_type") = "direct", py::arg("idx") = "0"));
    }
    return infos;
}

// An "http" inbound proxy in front of a real upstream proxy is how a custom proxy is served.
py::object uses_standalone_custom_gateway_config(loom::Scope g, py::object payload) {
    // True only when the inbound is "http" and at least one upstream is not "direct". A socks5
    // inbound or an all-direct list gives False.
    py::object inbound = g.attr(payload, "inbound_info");
    if (g.attr(inbound, "proxy_type").not_equal(py::str("http"))) {
        return py::bool_(false);
    }
    for (py::handle info : g.attr(payload, "proxy_infos")) {
        if (g.attr(info, "proxy_type").not_equal(py::str("direct"))) {
            return py::bool_(true);
        }
    }
    return py::bool_(false);
}

// The browser id is part of the signature only: the payload does not carry it.
py::object build_gateway_launch_payload(loom::Scope g, py::object self, py::object /*browser_id*/,
                                        py::object gateway_ipc_name, py::object proxy_url,
                                        py::object inbound_proxy_type) {
    // The _UNSET sentinel and an explicit None both end as None here, which gives a single direct
    // upstream.
    py::object raw_proxy = proxy_url.is(g["_UNSET"]) ? py::none() : proxy_url;
    py::object proxy_infos = g["_build_proxy_infos"](raw_proxy);
    // Each pick closes its probe socket, so nothing holds these two ports until the gateway binds
    // them.
    py::object inbound_port = g["_pick_available_local_port"]();
    py::object web_server_port = g["_pick_available_local_port"]();
    py::object runtime_dir = g.attr(g.attr(self, "_paths"), "runtime_dir");
    // runtime_dir is joined with "gateway-logs" through `/` and handed on as a str.
    py::str log_path(runtime_dir / py::str("gateway-logs"));
    // The config is read with get, so an absent "gateway_log_level" means "info".
    py::str log_level(g.attr(self, "_config").attr("get")("gateway_log_level", "info"));

    py::object secrets = g["secrets"];
    // Fresh inbound credentials are made for each launch: token_hex(4) gives 8 hex characters and
    // token_hex(6) gives 12.
    py::object username = secrets.attr("token_hex")(4);
    py::object password = secrets.attr("token_hex")(6);
    py::object inbound_info = g["GatewayInboundInfo"](
        py::arg("port") = inbound_port, py::arg("username") = username,
        py::arg("password") = password, py::arg("proxy_type") = inbound_proxy_type,
        py::arg("address") = "127.0.0.1");
    // The web server port is passed as a str, while the inbound port stays an int.
    // token_urlsafe(15) encodes 15 random bytes as a 20-character token.
    py::object web_server_info =
        g["GatewayWebServerInfo"](py::arg("web_server_port") = py::str(web_server_port),
                                  py::arg("web_server_token") = secrets.attr("token_urlsafe")(15));
    return g["GatewayLaunchPayload"](
        py::arg("log_path") = log_path, py::arg("named_pipe_address") = gateway_ipc_name,
        py::arg("log_level") = log_level, py::arg("inbound_info") = inbound_info,
        py::arg("proxy_infos") = proxy_infos, py::arg("web_server_info") = web_server_info);
}

}  // namespace

void def_pick_available_debug_port(loom::Module& m) {
    m.def({.name = "_pick_available_debug_port",
           .returns = "int",
           .doc = "Return an available local TCP port for Chrome remote debugging."},
          pick_available_debug_port);
}

void def_pick_available_local_port(loom::Module& m) {
    m.def({.name = "_pick_available_local_port",
           .returns = "int",
           .doc = "Return an available local TCP port for local gateway services."},
          pick_available_local_port);
}

void def_normalize_proxy_info(loom::Module& m) {
    m.def({.name = "_normalize_proxy_info",
           .params = {loom::arg("raw_proxy").ann("str")},
           .returns = "GatewayProxyInfo"},
          normalize_proxy_info);
}

void def_build_proxy_infos(loom::Module& m) {
    m.def({.name = "_build_proxy_infos",
           .params = {loom::arg("raw_proxy").ann("str | None")},
           .returns = "list[GatewayProxyInfo]"},
          build_proxy_infos);
}

void def_uses_standalone_custom_gateway_config(loom::Module& m) {
    m.def({.name = "_uses_standalone_custom_gateway_config",
           .params = {loom::arg("payload").ann("GatewayLaunchPayload")},
           .returns = "bool"},
          uses_standalone_custom_gateway_config);
}

void def_build_gateway_launch_payload(loom::ClassBody& c) {
    // proxy_url defaults to the module's _UNSET object, read from the class scope when the method
    // is defined, so the constants must be bound before the class. inbound_proxy_type defaults to
    // "socks5".
    c.def({.name = "_build_gateway_launch_payload",
           .params = {loom::arg("self"), loom::arg("browser_id").ann("str"),
                      loom::arg("gateway_ipc_name").ann("str"),
                      loom::kw("proxy_url", c.scope()["_UNSET"]).ann("Any"),
                      loom::kw("inbound_proxy_type", py::str("socks5")).ann("str")},
           .returns = "GatewayLaunchPayload"},
          build_gateway_launch_payload);
}

}  // namespace ignite
