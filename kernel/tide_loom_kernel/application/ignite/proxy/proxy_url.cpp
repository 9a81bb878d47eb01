// Proxy URLs as the start reads them.
#include "proxy/proxy_url.hpp"

namespace ignite {

py::object parse_proxy_url(const loom::Scope& g, const py::object& raw_proxy) {
    py::object proxy = raw_proxy.attr("strip")();
    if (!proxy.contains("://")) {
        proxy = py::str("socks5://") + proxy;
    }
    return g["urlparse"](proxy);
}

// Kept in step with the socks5 prefix that parse_proxy_url adds.
py::object proxy_protocol(const py::object& parsed) {
    py::object scheme = parsed.attr("scheme");
    return loom::lower(loom::truthy(scheme) ? scheme : py::str("socks5"));
}

}  // namespace ignite
