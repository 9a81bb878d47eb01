// The binaries of one start: which are installed, and the missing ones installed through the
// daemon's download cache first and the kernel's own installer for the rest.
#include "binaries/binary_installs.hpp"
#include "start/start_steps.hpp"

namespace ignite {
namespace {

py::object resolver(const StartState& f) {
    return f.self.attr("_binary_resolver");
}

// Asks the resolver again for every binary this start uses; a path not asked for keeps its
// value.
void look_up_again(StartState& f) {
    f.kernel_path = py::none();
    if (loom::truthy(f.kernel_version)) {
        f.kernel_path = resolver(f).attr("resolve_kernel")(f.kernel_version);
    }
    if (f.needs_gateway && loom::truthy(f.gateway_version)) {
        f.gateway_path = resolver(f).attr("resolve_gateway")(f.gateway_version);
    }
    if (loom::truthy(f.relay_version)) {
        f.relay_path = resolver(f).attr("resolve_relay")(f.relay_version);
    }
}

py::object download_url(const StartState& f, const char* attribute) {
    py::object url = f.sc_response.attr(attribute);
    return loom::truthy(url) ? url : py::str("");
}

// The install tasks (url, binary type, version) in the order kernel, gateway, relay client, or
// the failure for a kernel or gateway that cannot be had.
py::object plan_installs(StartState& f, py::list& install_tasks) {
    if (f.kernel_path.is_none() && loom::truthy(f.kernel_version)) {
        py::object url = download_url(f, "kernel_download_url");
        if (!loom::truthy(url)) {
            return f.fail("KERNEL_NOT_AVAILABLE", "CHECK_KERNEL",
                          py::str("Kernel {} not available and no download URL provided")
                              .format(f.kernel_version));
        }
        install_tasks.append(py::make_tuple(url, "kernel", f.kernel_version));
    }
    // Without a gateway the browser would be pointed at a local proxy port nobody serves.
    if (f.needs_gateway && !loom::truthy(f.gateway_version)) {
        return f.fail("GATEWAY_BINARY_NOT_AVAILABLE", "CHECK_GATEWAY",
                      py::str("No gateway version in the start configuration, but the browser's "
                              "proxy needs the gateway"));
    }
    if (f.needs_gateway && f.gateway_path.is_none() && loom::truthy(f.gateway_version)) {
        py::object url = download_url(f, "gateway_download_url");
        if (!loom::truthy(url)) {
            return f.fail("GATEWAY_BINARY_NOT_AVAILABLE", "CHECK_GATEWAY",
                          py::str("Gateway {} not available and no download URL provided")
                              .format(f.gateway_version));
        }
        install_tasks.append(py::make_tuple(url, "gateway", f.gateway_version));
    }
    if (loom::truthy(f.relay_version) && f.relay_path.is_none()) {
        py::object url = download_url(f, "relay_download_url");
        // The relay client is optional: without a URL it is simply not installed.
        if (loom::truthy(url)) {
            install_tasks.append(py::make_tuple(url, "relay_client", f.relay_version));
        }
    }
    return py::none();
}

// Offers each task to the daemon's cache, one after the other; returns the tasks it left.
loom::Coro install_from_daemon_cache(Start f, py::list install_tasks) {
    const loom::Scope& g = f->g;
    loom::Local daemon_cache_start = f->perf_counter();
    py::object offered = co_await offer_to_daemon_cache(f->g, f->self, install_tasks);
    auto [remaining_tasks, installed_types] = loom::unpack<2>(offered);
    if (loom::contains(installed_types, py::str("kernel"))) {
        f->has_kernel_install = true;
    }
    if (loom::truthy(installed_types)) {
        look_up_again(*f);
    }
    f->log_step_time("daemon_cache_install", daemon_cache_start,
                     py::dict("installed_types"_a = g["sorted"](installed_types),
                              "remaining_count"_a = py::len(remaining_tasks)));
    co_return remaining_tasks;
}

}  // namespace

loom::Coro provide_binaries(Start f) {
    // What is installed, and what is missing.
    loom::Local response = f->sc_response;
    f->gateway_version =
        f->needs_gateway ? py::object(response.attr("gateway_version")) : py::object(py::none());
    f->gateway_path = py::none();
    if (loom::truthy(f->gateway_version)) {
        f->gateway_path = resolver(*f).attr("resolve_gateway")(f->gateway_version);
    }
    f->relay_version = response.attr("relay_version");
    f->relay_path = py::none();
    if (loom::truthy(f->relay_version)) {
        f->relay_path = resolver(*f).attr("resolve_relay")(f->relay_version);
    }
    loom::Local binary_check_start = f->perf_counter();
    loom::Local<py::list> install_tasks;
    loom::Local refused = plan_installs(*f, install_tasks);
    if (!refused.is_none()) {
        co_return refused;
    }
    bool gateway_cached = !f->needs_gateway || !f->gateway_path.is_none();
    bool relay_cached = !loom::truthy(f->relay_version) || !f->relay_path.is_none();
    f->log_step_time(
        "binary_resolve", binary_check_start,
        py::dict("kernel_cached"_a = !f->kernel_path.is_none(),
                 "needs_gateway"_a = f->needs_gateway, "gateway_cached"_a = gateway_cached,
                 "relay_cached"_a = relay_cached, "install_count"_a = py::len(install_tasks)));

    // The daemon's cache first, one task at a time.
    f->has_kernel_install = false;
    if (py::len(install_tasks) > 0) {
        py::object remaining = co_await install_from_daemon_cache(f, install_tasks);
        install_tasks = py::reinterpret_borrow<py::list>(remaining);
    }
    if (py::len(install_tasks) == 0) {
        co_return py::none();
    }

    // Then the kernel's own installer for the rest, all at once.
    loom::Local foreground_install_start = f->perf_counter();
    py::object results = co_await download_binaries(
        f->g, f->self, install_tasks,
        py::dict("browser_id"_a = f->browser_id, "runtime_browser_id"_a = f->runtime_browser_id));
    py::object failed = failed_install_message(install_tasks, results);
    if (!failed.is_none()) {
        co_return f->fail("DOWNLOAD_FAILED", "DOWNLOAD_BINARY", failed, retry_later());
    }
    look_up_again(*f);
    for (py::handle task : install_tasks) {
        if (py::object(task[py::int_(1)]).equal(py::str("kernel"))) {
            f->has_kernel_install = true;
        }
    }
    f->log_step_time("foreground_install", foreground_install_start,
                     py::dict("install_count"_a = py::len(install_tasks),
                              "has_kernel_install"_a = f->has_kernel_install));
    co_return py::none();
}

}  // namespace ignite
