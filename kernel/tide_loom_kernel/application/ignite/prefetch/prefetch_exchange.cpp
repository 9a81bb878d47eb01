// The prefetch's start-configuration exchange: the server's answer (or refusal), a custom
// proxy's gateway configuration merged into it, the proxy session closed, and the binaries the
// answer names that are missing here and can be downloaded.
#include "outside_text.hpp"
#include "prefetch/prefetch_state.hpp"
#include "start_config/start_config_answer.hpp"

namespace ignite {
namespace {

py::object refuse(const PrefetchState& f, py::handle reported, py::handle message) {
    // A browser starting or running in this service keeps its directories.
    clean_up_after_refusal(f.g, f.self, f.browser_id, reported, /*spare_runtime_in_use=*/true);
    return prefetch_failure(f.g, "START_CONFIG_REQUEST_FAILED", "FETCH_START_CONFIG", message);
}

// A custom proxy's gateway configuration, fetched apart and merged into the answer; the failure
// when it cannot be had, else None.
loom::Coro merge_standalone_gateway_config(Prefetch f) {
    if (!f->custom_proxy_uses_standalone_gateway_config) {
        co_return py::none();
    }
    loom::Outcome fetched = co_await loom::try_await([&] {
        return f->self.attr("_kernel_api").attr("fetch_gateway_config")(f->gateway_launch_payload);
    });
    if (fetched.failed()) {
        co_return prefetch_failure(f->g, "START_CONFIG_REQUEST_FAILED", "FETCH_START_CONFIG",
                                   cut_long_text(fetched.message()));
    }
    merge_gateway_config_into(f->sc_response, fetched.value());
    co_return py::none();
}

// The failure an answer leads to: its refusal, or a custom proxy's gateway configuration that
// cannot be had; else None.
loom::Coro answer_failure(Prefetch f) {
    if (!loom::truthy(f->sc_response.attr("success"))) {
        co_return refuse(*f, f->sc_response.attr("error_message"),
                         refusal_message(f->sc_response, "start-config failed"));
    }
    py::object failure = co_await merge_standalone_gateway_config(f);
    co_return failure;
}

// The server's proxy session is closed once on every way out: a cancellation while it closes
// leaves the close running in the background.
loom::Coro close_session(Prefetch f) {
    const loom::Scope& g = f->g;
    loom::Local closing = loom::spawn(g, f->self.attr("_close_session_best_effort")(f->session_id));
    co_await loom::call_method(g["asyncio"], "shield", closing);
    co_return py::none();
}

// For a way out that may not await (cancelled, closed, or failed unexpectedly).
void close_session_in_background(const PrefetchState& f) {
    const loom::Scope& g = f.g;
    loom::Outcome scheduled = loom::try_call(
        [&] { return loom::spawn(g, f.self.attr("_close_session_best_effort")(f.session_id)); });
    // The interruption must go on; a session that cannot be closed only reaches the log.
    if (scheduled.failed()) {
        scheduled.log(g["logger"].attr("warning"), "Could not schedule the proxy session close",
                      "extra"_a = py::dict("browser_id"_a = f.browser_id));
    }
}

py::object resolve_if_versioned(const PrefetchState& f, const char* lookup,
                                const py::object& version) {
    if (!loom::truthy(version)) {
        return py::none();
    }
    return f.self.attr("_binary_resolver").attr(lookup)(version);
}

void add_task_if_missing(py::list& tasks, const py::object& path, const py::object& version,
                         const py::object& url, const char* binary_type) {
    if (path.is_none() && loom::truthy(version) && loom::truthy(url)) {
        tasks.append(py::make_tuple(url, binary_type, version));
    }
}

// The kernel, the gateway (only when the browser needs it) and the relay client (whatever the
// proxy): each is planned when it is missing here and the answer gives its download URL. A
// version that cannot name a directory fails the prefetch as it fails a start.
py::object plan_binaries(PrefetchState& f) {
    py::object response = f.sc_response;
    py::object app_version = response.attr("browser_app_version");
    py::object kernel_version =
        loom::truthy(app_version) ? app_version : py::object(response.attr("kernel_version"));
    py::object gateway_types = f.proxy_gateway_types;
    bool needs_gateway = loom::contains(gateway_types, f.proxy_settings.attr("proxy_type")) ||
                         loom::contains(gateway_types, response.attr("proxy_type")) ||
                         !f.local_is_direct;
    py::object gateway_version =
        needs_gateway ? py::object(response.attr("gateway_version")) : py::object(py::none());
    py::object relay_version = response.attr("relay_version");
    py::object unusable = unusable_version_message(kernel_version, gateway_version, relay_version);
    if (!unusable.is_none()) {
        return prefetch_failure(f.g, "START_CONFIG_REQUEST_FAILED", "FETCH_START_CONFIG", unusable);
    }

    py::object kernel_path = resolve_if_versioned(f, "resolve_kernel", kernel_version);
    py::object gateway_path = resolve_if_versioned(f, "resolve_gateway", gateway_version);
    py::object relay_path = resolve_if_versioned(f, "resolve_relay", relay_version);
    py::list tasks;
    add_task_if_missing(tasks, kernel_path, kernel_version, response.attr("kernel_download_url"),
                        "kernel");
    if (needs_gateway) {
        add_task_if_missing(tasks, gateway_path, gateway_version,
                            response.attr("gateway_download_url"), "gateway");
    }
    add_task_if_missing(tasks, relay_path, relay_version, response.attr("relay_download_url"),
                        "relay_client");
    f.install_tasks = tasks;
    return py::none();
}

}  // namespace

loom::Coro exchange_prefetch_config(Prefetch f) {
    loom::Outcome fetched = co_await loom::try_await(
        [&] { return f->self.attr("_kernel_api").attr("start_config")(f->request); });
    if (fetched.failed()) {
        auto handling = fetched.handling();
        py::str text = fetched.message();
        co_return refuse(*f, text, cut_long_text(text));
    }
    f->sc_response = fetched.value();
    // The answer's proxy session is closed on every way out, a refusal's included.
    f->session_id = f->sc_response.attr("session_id");
    loom::Outcome answered = co_await loom::try_await(answer_failure(f)).on_interruption([&] {
        close_session_in_background(*f);
    });
    if (answered.failed()) {
        close_session_in_background(*f);
        answered.reraise();
    }
    co_await close_session(f);
    if (!answered.value().is_none()) {
        co_return answered.value();
    }
    co_return plan_binaries(*f);
}

}  // namespace ignite
