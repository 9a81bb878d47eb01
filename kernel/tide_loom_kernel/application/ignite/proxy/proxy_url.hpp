// Proxy URLs as the start reads them, for the gateway payload and the start configuration.
#pragma once

#include "ignite.hpp"

namespace ignite {

// urlparse of the stripped URL, read as socks5 when it names no scheme.
py::object parse_proxy_url(const loom::Scope& g, const py::object& raw_proxy);
// The parsed URL's scheme in lower case; socks5 when it has none.
py::object proxy_protocol(const py::object& parsed);

}  // namespace ignite
