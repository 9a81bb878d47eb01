// The proxy side of a plan, the same for a start and for the binary prefetch: the normalised
// proxy choice, the gateway payload built for it, and what the choice needs.
#pragma once

#include "ignite.hpp"

namespace ignite {

struct ProxyPlan {
    py::object settings;                // a _ProxyLaunchSettings
    py::object gateway_launch_payload;  // built on every plan: fresh ports and credentials
    py::object proxy_gateway_types;     // the proxy type codes served through the gateway
    bool local_is_direct = true;        // every upstream of the payload is "direct"
    bool local_needs_proxy = false;
    // A custom proxy's gateway configuration is fetched apart from the start configuration.
    bool custom_proxy_uses_standalone_gateway_config = false;
};

// The message of the failure for proxy options a start cannot use, or None: a proxy_url or
// proxy_region that is given but no text, a custom proxy URL whose host or port is missing, 0
// or cannot be read, or any other error of their normalisation. Run up front (after the state
// check), so the start never sets out with a proxy it cannot use, nor without the proxy the
// user chose: a custom proxy without a usable host and port would otherwise start the browser
// with no proxy at all.
py::object invalid_proxy_message(const loom::Scope& g, const py::object& options);

// From the options "proxy_type", "proxy_url", "proxy_region" and "static_proxy_id" (each None
// when absent). The gateway payload is built with the service's _build_gateway_launch_payload.
// A proxy_url or proxy_region that is given but no text raises ValueError naming it; a custom
// URL whose port cannot be read raises the URL parser's ValueError.
ProxyPlan plan_proxy_choice(const loom::Scope& g, const py::object& service,
                            const py::object& browser_id, const py::object& gateway_ipc_name,
                            const py::object& options);

}  // namespace ignite
