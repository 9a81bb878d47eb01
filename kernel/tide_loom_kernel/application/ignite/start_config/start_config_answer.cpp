// What a refused start configuration leaves and says, and the gateway configuration merge.
#include "start_config/start_config_answer.hpp"

#include "outside_text.hpp"
#include "proxy/gateway_config.hpp"

namespace ignite {
namespace {

// The configuration's value wins only when it is truthy; None or an empty value leaves the
// answer's own attribute in place, which is then written back unchanged.
void merge_gateway_field(const py::object& response, const py::object& gateway_config,
                         const char* attribute, const char* snake_key, const char* camel_key) {
    py::object value = gateway_config_value(gateway_config, snake_key, camel_key);
    if (!loom::truthy(value)) {
        value = response.attr(attribute);
    }
    response.attr(attribute) = value;
}

}  // namespace

// Leftovers are kept only when the flag is set and `_runtimes` holds the id as text. A non-text id
// is converted before the lookup.
void clean_up_after_refusal(const loom::Scope& g, const py::object& service,
                            const py::object& browser_id, py::handle reported,
                            bool spare_runtime_in_use) {
    // Both conditions must hold. Without the flag, a runtime in use is cleaned up like any other.
    if (spare_runtime_in_use && loom::contains(service.attr("_runtimes"), py::str(browser_id))) {
        // Its directories hold the profile and files the browser uses right now.
        if (loom::truthy(g["_is_missing_remote_browser_error"](reported))) {
            g["logger"].attr("warning")(
                "Kept local browser artifacts of a browser in use",
                "extra"_a = py::dict("browser_id"_a = browser_id,
                                     "remote_error_message"_a = cut_long_text(reported)));
        }
        return;
    }
    // Every other case hands `reported` to the service's cleanup.
    service.attr("_cleanup_local_artifacts_for_missing_remote_browser")(browser_id, reported);
}

// An empty error message counts as none and falls back to `fallback`. A given message is passed
// through cut_long_text first.
py::object refusal_message(const py::object& response, const char* fallback) {
    py::object reported = response.attr("error_message");
    return loom::truthy(reported) ? cut_long_text(reported) : py::str(fallback);
}

// A falsy version (None or empty) passes. Any other value is turned into text and must pass
// is_plain_name.
bool is_usable_version(const py::object& version) {
    return !loom::truthy(version) || is_plain_name(py::str(version));
}

py::object unusable_version_message(const py::object& kernel_version,
                                    const py::object& gateway_version,
                                    const py::object& relay_version) {
    // Each entry holds a reference to the caller's object, not a copy. The array lives only inside
    // this call, so the references stay valid.
    struct Named {
        const char* kind;
        const py::object& version;
    };
    const Named versions[] = {
        {"kernel", kernel_version}, {"gateway", gateway_version}, {"relay", relay_version}};
    // The versions are checked in order: kernel, then gateway, then relay. The first bad one is
    // reported; with a bad gateway and a bad relay, only the gateway is named.
    for (const Named& named : versions) {
        if (!is_usable_version(named.version)) {
            // The repr of the value is appended, and the whole message is cut by cut_long_text.
            return cut_long_text(
                py::str("Invalid {} version in start configuration: ").format(named.kind) +
                loom::repr(named.version));
        }
    }
    return py::none();
}

// The three fields are merged independently. A configuration that gives only a version leaves the
// payload and the download URL as the server sent them.
void merge_gateway_config_into(const py::object& response, const py::object& gateway_config) {
    merge_gateway_field(response, gateway_config, "encrypted_gateway_payload",
                        "encrypted_gateway_payload", "encryptedGatewayPayload");
    merge_gateway_field(response, gateway_config, "gateway_version", "gateway_version",
                        "gatewayVersion");
    merge_gateway_field(response, gateway_config, "gateway_download_url", "gateway_download_url",
                        "gatewayDownloadUrl");
}

}  // namespace ignite
