// The start configuration exchange: the server's answer, the custom proxy's gateway
// configuration merged into it, and what the answer means for the start.
#include "outside_text.hpp"
#include "start/start_steps.hpp"
#include "start_config/start_config_answer.hpp"

namespace ignite {
namespace {

// A falsy value such as None or an empty string counts as length 0 without reaching len(), so a
// missing encrypted field traces as 0 instead of raising; "abc" gives 3.
py::object length_or_zero(const loom::Scope& g, const py::object& value) {
    return loom::truthy(value) ? g["len"](value) : py::int_(0);
}

// Signed download URLs carry their credentials in the query: the trace shows the rest. A URL
// that does not parse is cut at its "?", so a trace never ends a start.
py::object url_for_trace(const loom::Scope& g, const py::object& url) {
    // Anything that is not a string, None included, goes into the trace unchanged.
    if (!loom::is_str(url)) {
        return url;
    }
    // The URL is rebuilt with an empty query, so the signed part drops out while scheme, host and
    // path stay.
    loom::Outcome parsed = loom::try_call(
        [&] { return g["urlparse"](url).attr("_replace")("query"_a = "").attr("geturl")(); });
    // Only a ValueError from parsing falls back to the cut; any other exception still propagates.
    parsed.reraise_unless(PyExc_ValueError);
    if (parsed.failed()) {
        return url.attr("partition")("?")[py::int_(0)];
    }
    return parsed.value();
}

// The failure for the first version of the start that cannot name a directory, or None.
py::object refuse_unusable_version(StartState& f) {
    py::object response = f.sc_response;
    // The gateway's version counts only when this start launches a gateway; otherwise None is
    // handed on for it.
    py::object gateway_version =
        f.needs_gateway ? py::object(response.attr("gateway_version")) : py::object(py::none());
    py::object message =
        unusable_version_message(f.kernel_version, gateway_version, response.attr("relay_version"));
    if (message.is_none()) {
        return py::none();
    }
    // Unlike a missing gateway payload, this failure passes no retry_later() hint.
    return f.fail("START_CONFIG_REQUEST_FAILED", "FETCH_START_CONFIG", message);
}

// A start that needs the gateway cannot launch it without the server's payload.
py::object refuse_missing_gateway_payload(StartState& f) {
    // A start that needs no gateway passes whatever the payload is.
    if (f.needs_gateway && !f.server_has_gateway_payload) {
        return f.fail("START_CONFIG_REQUEST_FAILED", "FETCH_START_CONFIG",
                      py::str("start-config returned a proxy/gateway requirement but no "
                              "encrypted_gateway_payload"),
                      retry_later());
    }
    return py::none();
}

// Only the initjson's presence and length are traced, never its text; the session id comes from
// the service's pending-close slot, not from the answer.
void trace_response(StartState& f) {
    const loom::Scope& g = f.g;
    py::object response = f.sc_response;
    py::object initjson = response.attr("encrypted_initjson");
    py::object user_data_path = response.attr("encrypted_user_data_path");
    auto shown = [&](const char* field) {
        return cut_long_text(response.attr(field));
    };
    f.trace(py::str("ignite phase=start_config_ok browser_id={} session_id={} "
                    "browser_app_version={} kernel_version={} gateway_version={} "
                    "encrypted_user_data_path={} has_initjson={} initjson_len={} "
                    "user_data_path_len={} has_gateway_payload={} relay_version={} "
                    "relay_download_url={}")
                .format(f.browser_id, f.self.attr("_pending_close_session_id"),
                        shown("browser_app_version"), shown("kernel_version"),
                        shown("gateway_version"), cut_long_text(user_data_path),
                        py::bool_(loom::truthy(initjson)), length_or_zero(g, initjson),
                        length_or_zero(g, user_data_path),
                        py::bool_(loom::truthy(response.attr("encrypted_gateway_payload"))),
                        shown("relay_version"),
                        cut_long_text(url_for_trace(g, response.attr("relay_download_url")))));
}

// A custom proxy's gateway configuration, fetched apart and merged into the answer.
loom::Coro merge_gateway_config(Start f) {
    const loom::Scope& g = f->g;
    // Without a standalone gateway configuration nothing is fetched, and None lets the caller go
    // on.
    if (!f->custom_proxy_uses_standalone_gateway_config) {
        co_return py::none();
    }
    loom::Local gateway_config_start = f->perf_counter();
    loom::Outcome fetched = co_await loom::try_await([&] {
        return f->self.attr("_kernel_api").attr("fetch_gateway_config")(f->gateway_launch_payload);
    });
    if (fetched.failed()) {
        auto handling = fetched.handling();
        f->log_step_time("gateway_config_failed", gateway_config_start);
        fetched.log(g["logger"].attr("error"), "gateway config request failed",
                    "extra"_a = py::dict("browser_id"_a = f->browser_id));
        // The logged error keeps the full message, while the failure result carries the shortened
        // one and a retry hint.
        co_return f->fail("START_CONFIG_REQUEST_FAILED", "FETCH_START_CONFIG",
                          cut_long_text(fetched.message()), retry_later());
    }
    f->log_step_time("gateway_config", gateway_config_start);
    // Every later check reads f->sc_response, so the merge must happen before the gateway decision
    // and the version checks.
    merge_gateway_config_into(f->sc_response, fetched.value());
    co_return py::none();
}

loom::Coro merge_gateway_config_and_check(Start f) {
    py::object merged = co_await merge_gateway_config(f);
    if (!merged.is_none()) {
        co_return merged;
    }
    py::object response = f->sc_response;
    py::object app_version = response.attr("browser_app_version");
    // browser_app_version wins when it is truthy; with browser_app_version "" and kernel_version
    // "1.2" the start uses "1.2".
    f->kernel_version =
        loom::truthy(app_version) ? app_version : py::object(response.attr("kernel_version"));
    trace_response(*f);

    py::object gateway_types = f->proxy_gateway_types;
    // A gateway is wanted when the local or the server's proxy type is a gateway type, or when the
    // local proxy is not direct; needs_gateway then copies this.
    f->wants_gateway = loom::contains(gateway_types, f->proxy_settings.attr("proxy_type")) ||
                       loom::contains(gateway_types, response.attr("proxy_type")) ||
                       !f->local_is_direct;
    f->server_has_gateway_payload = loom::truthy(response.attr("encrypted_gateway_payload"));
    f->needs_gateway = f->wants_gateway;

    // The resolver turns the version into a path: an unusable one is not looked up, and is
    // refused after the answer's own failures.
    f->kernel_path = py::none();
    // A falsy or unusable version leaves kernel_path None, and the resolver never sees it.
    if (loom::truthy(f->kernel_version) && is_usable_version(f->kernel_version)) {
        f->kernel_path = f->self.attr("_binary_resolver").attr("resolve_kernel")(f->kernel_version);
    }
    // A missing gateway payload is reported before an unusable version when both apply.
    py::object refused = refuse_missing_gateway_payload(*f);
    if (!refused.is_none()) {
        co_return refused;
    }
    co_return refuse_unusable_version(*f);
}

}  // namespace

// Yields the failure result of the first step that refuses the start, or None when the answer can
// be used.
loom::Coro exchange_start_config(Start f) {
    const loom::Scope& g = f->g;
    loom::Local proxy_type = f->proxy_settings.attr("proxy_type");
    loom::Local start_config_start = f->perf_counter();
    loom::Outcome fetched = co_await loom::try_await(
        [&] { return f->self.attr("_kernel_api").attr("start_config")(f->request); });
    if (fetched.failed()) {
        auto handling = fetched.handling();
        f->log_step_time("start_config_failed", start_config_start,
                         py::dict("proxy_type"_a = proxy_type));
        fetched.log(g["logger"].attr("error"), "start_config request failed",
                    "extra"_a = py::dict("browser_id"_a = f->browser_id));
        // A failed request is refused with both its full message and a shortened one.
        co_return f->refuse_start_config(fetched.message(), cut_long_text(fetched.message()));
    }
    f->sc_response = fetched.value();
    f->log_step_time(
        "start_config", start_config_start,
        py::dict("success"_a = f->sc_response.attr("success"), "proxy_type"_a = proxy_type));

    loom::Local refused = f->accept_answer("start-config failed");
    if (!refused.is_none()) {
        co_return refused;
    }

    py::object checked = co_await merge_gateway_config_and_check(f);
    co_return checked;
}

// Unlike the first pass, the kernel version, the gateway decision and kernel_path are not worked
// out again here; only the payload's presence is refreshed before the same two refusals.
loom::Coro recheck_refetched_start_config(Start f) {
    py::object merged = co_await merge_gateway_config(f);
    if (!merged.is_none()) {
        co_return merged;
    }
    f->server_has_gateway_payload = loom::truthy(f->sc_response.attr("encrypted_gateway_payload"));
    py::object refused = refuse_missing_gateway_payload(*f);
    if (!refused.is_none()) {
        co_return refused;
    }
    co_return refuse_unusable_version(*f);
}

}  // namespace ignite
