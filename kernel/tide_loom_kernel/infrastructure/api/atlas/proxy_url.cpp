// Proxy URLs as the start reads them, so a value the start accepts reaches the server whole.
#include "atlas.hpp"

namespace atlas {

py::object parse_proxy_url(const loom::Scope& g, const py::object& proxy) {
    py::object urlparse = g.import_from("urllib.parse", "urlparse");
    if (!loom::truthy(proxy)) {
        return urlparse(proxy);
    }
    py::object url = proxy.attr("strip")();
    if (!loom::contains(url, py::str("://"))) {
        url = py::str("socks5://") + url;
    }
    py::object parsed = urlparse(url);
    // Sent without a host the proxy fields would clear the browser's proxy on the server.
    // The value itself is not quoted: it may hold a password.
    if (!loom::truthy(parsed.attr("hostname"))) {
        loom::raise(g["ValueError"](
            "proxy URL names no host: give it as [scheme://][user:password@]host:port"));
    }
    return parsed;
}

}  // namespace atlas
