// The start-configuration request, made the same way for a start and for a binary prefetch.
#pragma once

#include "ignite.hpp"

namespace ignite {

// What the request is made of, as a start or a prefetch planned it.
struct RequestPlan {
    py::handle service;     // the IgniteService (its paths)
    py::handle browser_id;  // the server's id
    py::handle profile_id;  // the id whose profile directory the server's data goes to
    py::handle machine_code;
    py::handle os_type;
    py::handle os_arch;
    py::handle os_version;
    py::handle run_type;
    py::handle kwargs;  // the start options
    py::handle ipc_type;
    py::handle from_client_name;
    py::handle listener_name;
    py::handle proxy_settings;
    py::handle gateway_launch_payload;
    bool local_needs_proxy = false;
    bool custom_proxy_uses_standalone_gateway_config = false;
    py::handle browser_use_type{};  // none given: the request keeps the model's default
};

// StartConfigRequest(...), its parts evaluated one by one in the request's field order.
py::object make_start_config_request(const loom::Scope& g, const RequestPlan& plan);

}  // namespace ignite
