// What a start and a binary prefetch plan before they ask the server, and the start-configuration
// request made of it, the same for both.
#pragma once

#include "ignite.hpp"
#include "proxy/proxy_plan.hpp"

namespace ignite {

// A base of both calls' states, after loom::State: its members register with the state being
// made.
struct StartConfigPlan {
    loom::Ref machine_code;
    loom::Ref nonce;
    loom::Ref ipc_type;
    loom::Ref listener_name;
    loom::Ref from_client_name;
    loom::Ref gateway_ipc_name;
    loom::Ref proxy_settings;
    loom::Ref gateway_launch_payload;
    loom::Ref proxy_gateway_types;
    bool local_is_direct = true;
    bool local_needs_proxy = false;
    bool custom_proxy_uses_standalone_gateway_config = false;
    loom::Ref os_type;
    loom::Ref os_arch;
    loom::Ref os_version;
    loom::Ref run_type;
    loom::Ref request;

    // The proxy side of the plan, as plan_proxy_choice made it.
    void take_proxy_plan(const ProxyPlan& plan);
};

// Who asks: the service (its paths), the server's browser id, the id whose profile directory
// the server's data goes to, and the start options.
struct RequestCaller {
    py::handle service;
    py::handle browser_id;
    py::handle profile_id;
    py::handle kwargs;
    py::handle browser_use_type{};  // none given: the request keeps the model's default
};

// StartConfigRequest(...), its parts evaluated one by one in the request's field order.
py::object make_start_config_request(const loom::Scope& g, const StartConfigPlan& plan,
                                     const RequestCaller& caller);

}  // namespace ignite
