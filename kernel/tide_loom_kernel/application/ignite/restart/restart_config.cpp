// The restart's fresh gateway payload: a custom proxy's standalone gateway gets it from the
// server's gateway configuration; any other gateway from a start configuration that offers the
// running gateway's launch payload, so the new gateway keeps its inbound port and credentials.
#include "machine_code_source.hpp"
#include "outside_text.hpp"
#include "proxy/gateway_config.hpp"
#include "restart/restart_state.hpp"
#include "start_config/start_config_answer.hpp"

namespace ignite {
namespace {

// The server knows the browser by its own id, which the start keeps in the entry of a runtime
// started under a local id.
py::object server_browser_id(const RestartState& f) {
    py::object id = f.runtime_info.attr("get")("server_browser_id");
    return loom::truthy(id) ? id : py::object(f.browser_id);
}

py::object config_failure(const RestartState& f, py::handle message) {
    return f.failure("START_CONFIG_REQUEST_FAILED", "FETCH_START_CONFIG", message, true);
}

// A server call that raised: logged with its traceback, then the retryable failure.
py::object call_failed(const RestartState& f, const loom::Outcome& failed,
                       const char* log_message) {
    failed.log(f.g["logger"].attr("error"), log_message,
               "extra"_a = py::dict("browser_id"_a = f.browser_id));
    return config_failure(f, cut_long_text(failed.message()));
}

// The standalone road: the gateway configuration stands in for the start configuration; the
// record fills in what it leaves out.
loom::Coro fetch_gateway_config(Restart f) {
    const loom::Scope& g = f->g;
    f->trace(py::str("restart_gateway phase=gateway_config browser_id={}").format(f->browser_id));
    loom::Outcome fetched = co_await loom::try_await([&] {
        return f->self.attr("_kernel_api").attr("fetch_gateway_config")(f->gateway_launch_payload);
    });
    if (fetched.failed()) {
        co_return call_failed(*f, fetched, "restart_gateway gateway_config failed");
    }
    py::object gateway_config = fetched.value();
    py::object browser_id = server_browser_id(*f);
    py::object payload = gateway_config_value(gateway_config, "encrypted_gateway_payload",
                                              "encryptedGatewayPayload");
    py::object version = gateway_config_value(gateway_config, "gateway_version", "gatewayVersion");
    if (!loom::truthy(version)) {
        version = f->record.attr("gateway_version");
    }
    py::object url =
        gateway_config_value(gateway_config, "gateway_download_url", "gatewayDownloadUrl");
    if (!loom::truthy(url)) {
        url = f->record.attr("gateway_download_url");
    }
    f->sc_response = g["StartConfigResponse"](
        "success"_a = true, "browser_id"_a = browser_id, "encrypted_gateway_payload"_a = payload,
        "gateway_version"_a = version, "gateway_download_url"_a = url);
    co_return py::none();
}

// The start-configuration road: the running gateway's payload offered to the server, which
// answers with it encrypted anew.
loom::Coro request_start_config(Restart f) {
    const loom::Scope& g = f->g;
    loom::Local machine_code = co_await obtain_machine_code(f->g, f->self, py::none());
    loom::Local os_type = f->detect_os();
    loom::Local os_arch = f->detect_arch();
    loom::Local os_version = f->current_os_version();
    loom::Local client_runtime_version = g["_client_runtime_version"]();
    loom::Local<py::str> user_data_path(
        f->self.attr("_paths").attr("browser_profile_dir")(f->browser_id));
    loom::Local raw = g["StartConfigRaw"]("run_type"_a = 2);
    loom::Local proxy =
        g["_build_start_config_proxy"](f->gateway_launch_payload.attr("inbound_info"));
    loom::Local request = g["StartConfigRequest"](
        "browser_id"_a = server_browser_id(*f), "machine_code"_a = machine_code,
        "os_type"_a = os_type, "os_arch"_a = os_arch, "os_version"_a = os_version,
        "client_runtime_version"_a = client_runtime_version, "user_data_path"_a = user_data_path,
        "raw"_a = raw, "proxy"_a = proxy, "gateway_runtime_offer"_a = f->gateway_launch_payload);
    f->trace(py::str("restart_gateway phase=start_config browser_id={}").format(f->browser_id));
    loom::Outcome fetched = co_await loom::try_await(
        [&] { return f->self.attr("_kernel_api").attr("start_config")(request); });
    if (fetched.failed()) {
        co_return call_failed(*f, fetched, "restart_gateway start_config failed");
    }
    f->sc_response = fetched.value();
    co_return py::none();
}

// (service, session id): the proxy session of a restart that did not succeed.
loom::Coro close_session(loom::Scope /*g*/, py::object held) {
    auto [self, session_id] = loom::unpack<2>(held);
    co_await loom::call_method(self, "_close_session_best_effort", session_id);
    co_return py::none();
}

const loom::CleanupStack::Undo kCloseSession{.then = close_session};

// The answer's proxy session belongs to the restart until it succeeds, refused answers included.
void hold_session(RestartState& f) {
    py::object session_id = f.sc_response.attr("session_id");
    if (!session_id.is_none()) {
        f.undo.push(py::make_tuple(f.self, session_id), kCloseSession);
    }
}

py::object refuse_without_gateway_payload(const RestartState& f) {
    py::object response = f.sc_response;
    if (loom::truthy(response.attr("success")) &&
        loom::truthy(response.attr("encrypted_gateway_payload"))) {
        return py::none();
    }
    return config_failure(f, refusal_message(response, "start-config returned no gateway payload"));
}

}  // namespace

loom::Coro obtain_gateway_start_config(Restart f) {
    loom::Local refused;
    if (loom::truthy(f->g["_uses_standalone_custom_gateway_config"](f->gateway_launch_payload))) {
        refused = co_await fetch_gateway_config(f);
    } else {
        refused = co_await request_start_config(f);
    }
    if (!refused.is_none()) {
        co_return refused;
    }
    hold_session(*f);
    co_return refuse_without_gateway_payload(*f);
}

}  // namespace ignite
