// What one binary prefetch knows, shared by its three stages: the plan and request, the
// start-configuration exchange with the binary plan, and the installs. The prefetch touches no
// runtime entry or record of the service: its browser id is the server's, used for every name.
#pragma once

#include <utility>

#include "ignite.hpp"
#include "start_config/start_config_request.hpp"

namespace ignite {

// The plan and the request are its StartConfigPlan.
struct PrefetchState : loom::State, StartConfigPlan {
    PrefetchState(loom::Scope scope, py::object service, py::object server_browser_id,
                  py::object options)
        : State(std::move(scope)) {
        self = service;
        browser_id = server_browser_id;
        kwargs = options;
    }

    loom::Ref self;
    loom::Ref browser_id;
    loom::Ref kwargs;

    // The exchange and the binary plan: (url, binary type, version) per binary to install.
    loom::Ref sc_response;
    loom::Ref session_id;
    loom::Ref install_tasks;

    // The installs.
    bool has_kernel_install = false;

    // One trace line through _print_debug.
    void trace(const py::str& text) const;
};

using Prefetch = loom::StateRef<PrefetchState>;

// A failed prefetch result: the error's code, name, phase and message, nothing else.
py::object prefetch_failure(const loom::Scope& g, const char* code, const char* phase,
                            py::handle message);
// The successful result: `success` alone.
py::object prefetch_success(const loom::Scope& g);

// The stages, in order (prefetch_plan.cpp, prefetch_exchange.cpp, prefetch_install.cpp). The
// exchange returns its failure result, or None with install_tasks set; the installs return the
// prefetch's result.
loom::Coro plan_prefetch(Prefetch f);
loom::Coro exchange_prefetch_config(Prefetch f);
loom::Coro install_prefetched_binaries(Prefetch f);

}  // namespace ignite
