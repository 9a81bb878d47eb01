// Whether an open may reuse the browser runtime that already runs, or must start a fresh one:
// only a running, private stealth browser whose runtime cannot serve this open is forced fresh.
#include "portal.hpp"

namespace portal {
namespace {

// Either signal marks the open as private: a truthy `private` attribute, or `browser_mode` equal
// to the string "private".
bool is_private(const py::object& open_params) {
    return loom::truthy(open_params.attr("private")) ||
           py::object(open_params.attr("browser_mode")).equal(py::str("private"));
}

// Only a stealth, private open whose runtime record shows a running browser can be forced fresh.
// The checks run in order: not routable, a signature version other than 1, differing proxy
// signatures, and finally `_runtime_server_stopped`. Anything else reuses the runtime (False).
py::object should_force_fresh(loom::Scope g, py::object browser_key, py::object open_params) {
    if (!is_stealth_value(g, open_params.attr("browser_type")) || !is_private(open_params)) {
        return py::bool_(false);
    }
    py::object store = g["state_store"];
    py::object runtime = store.attr("load_browser_runtime_record")(browser_key);
    if (runtime.is_none() || !py::object(runtime.attr("browser_state")).equal(py::str("running"))) {
        return py::bool_(false);
    }
    if (!loom::truthy(store.attr("runtime_is_routable")(runtime))) {
        return py::bool_(true);
    }
    // Stored signatures are compared only for version 1; a record of any other version is forced
    // fresh without a comparison.
    if (!py::object(runtime.attr("proxy_signature_version")).equal(py::int_(1))) {
        return py::bool_(true);
    }
    // The wanted side passes through `normalize_proxy_signature` while the stored side is read
    // raw. Both are four-field tuples compared position by position, so a single differing field,
    // such as the URL, forces fresh.
    py::object stored = g["_runtime_proxy_signature"](runtime);
    py::object wanted = g["_open_params_proxy_signature"](open_params);
    if (!stored.equal(wanted)) {
        return py::bool_(true);
    }
    // Whatever `_runtime_server_stopped` returns is passed back as it is, not coerced to a bool.
    return g["_runtime_server_stopped"](runtime);
}
LOOM_DEF("_should_force_fresh_browser_reuse_policy", should_force_fresh,
         .params = {loom::kw("browser_key").ann("str"), loom::kw("open_params").ann("OpenParams")},
         .returns = "bool");

// The order is type, region, URL, static id, the same order `open_params_proxy_signature` builds,
// because tuple equality pairs fields by position.
py::object runtime_proxy_signature(py::object runtime) {
    return py::make_tuple(runtime.attr("proxy_type"), runtime.attr("proxy_region"),
                          runtime.attr("proxy_url"), runtime.attr("static_proxy_id"));
}
LOOM_DEF("_runtime_proxy_signature", runtime_proxy_signature,
         .params = {loom::arg("runtime").ann("state_store.BrowserRuntimeRecord")},
         .returns = "tuple[int | None, str | None, str | None, int | None]");

py::object open_params_proxy_signature(loom::Scope g, py::object open_params) {
    py::object proxy_type = open_params.attr("proxy_type");
    // `dynamic_proxy` fills the region slot and `custom_proxy` the URL slot, lining up with the
    // runtime's `proxy_region` and `proxy_url`.
    py::object region = open_params.attr("dynamic_proxy");
    py::object url = open_params.attr("custom_proxy");
    py::object static_id = open_params.attr("static_proxy_id");
    return g["normalize_proxy_signature"]("proxy_type"_a = proxy_type, "proxy_region"_a = region,
                                          "proxy_url"_a = url, "static_proxy_id"_a = static_id)
        .attr("as_tuple")();
}
LOOM_DEF("_open_params_proxy_signature", open_params_proxy_signature,
         .params = {loom::arg("open_params").ann("OpenParams")},
         .returns = "tuple[int | None, str | None, str | None, int | None]");

}  // namespace
}  // namespace portal
