// Create, update, delete and refresh-fingerprint: one request each, the server's answer
// returned as the base client decodes it.
#include "atlas.hpp"

namespace atlas {
namespace {

loom::Coro create_browser(py::object self, py::object name, py::object description, py::object mode,
                          py::object os_type, py::object os_arch, py::object advanced,
                          py::object proxy, py::object proxy_type, py::object proxy_region,
                          py::object static_proxy_id) {
    // The payload is a loom::Local so the garbage collector can see it while the frame is
    // suspended at the co_await below. The four proxy settings go to the builder as keywords and
    // the rest by position.
    loom::Local payload = self.attr("_build_create_payload")(
        name, description, mode, os_type, os_arch, advanced, "proxy"_a = proxy,
        "proxy_type"_a = proxy_type, "proxy_region"_a = proxy_region,
        "static_proxy_id"_a = static_proxy_id);
    // call_method looks up `_post` and calls it at once. Only the returned awaitable is kept
    // across the suspension, so neither the bound method nor the payload is held by the
    // statement's temporaries.
    py::object answer = co_await loom::call_method(self, "_post", kBrowsersPath, payload);
    co_return answer;
}
LOOM_METHOD(kClient, "create_browser", create_browser, .params = new_browser_parameters(),
            .returns = "dict[str, Any]");

loom::Coro update_browser(loom::Scope g, py::object self, py::object browser_id, py::object name,
                          py::object description, py::object mode, py::object proxy_type,
                          py::object proxy_region, py::object proxy, py::object static_proxy_id) {
    // The builder takes description, mode, name in that order.
    loom::Local payload = self.attr("_build_update_payload")(
        description, mode, name, "proxy_type"_a = proxy_type, "proxy_region"_a = proxy_region,
        "proxy"_a = proxy, "static_proxy_id"_a = static_proxy_id);
    // The path is built from browser_id before the request. It is a Local so it stays visible to
    // the collector across the await.
    loom::Local<py::str> path = browser_path(g, browser_id);
    py::object answer = co_await loom::call_method(self, "_request", "PUT", path, payload);
    co_return answer;
}
// Only self and browser_id are required, and every other field defaults to None. The declared
// order matches update_browser's C++ parameters, not the order the payload builder takes them in.
LOOM_METHOD(kClient, "update_browser", update_browser,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str"),
                       loom::arg("name", py::none()).ann("str | None"),
                       loom::arg("description", py::none()).ann("str | None"),
                       loom::arg("mode", py::none()).ann("str | None"),
                       loom::arg("proxy_type", py::none()).ann("int | None"),
                       loom::arg("proxy_region", py::none()).ann("str | None"),
                       loom::arg("proxy", py::none()).ann("str | None"),
                       loom::arg("static_proxy_id", py::none()).ann("int | None")},
            .returns = "dict[str, Any]");

loom::Coro delete_browser(loom::Scope g, py::object self, py::object browser_id) {
    // The path comes from the same browser_path call as update_browser, so both requests address
    // the same resource.
    loom::Local<py::str> path = browser_path(g, browser_id);
    // No body argument at all: a DELETE carries none.
    py::object answer = co_await loom::call_method(self, "_request", "DELETE", path);
    co_return answer;
}
LOOM_METHOD(kClient, "delete_browser", delete_browser,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str")},
            .returns = "dict[str, Any]");

loom::Coro refresh_fingerprint(loom::Scope g, py::object self, py::object browser_id) {
    // With the extra suffix, the path names the browser's refresh-fingerprint action rather than
    // the browser itself.
    loom::Local<py::str> path = browser_path(g, browser_id, "/refresh-fingerprint");
    // An empty dict is sent as the body, whereas delete_browser passes no body argument at all.
    py::object answer = co_await loom::call_method(self, "_post", path, py::dict());
    co_return answer;
}
LOOM_METHOD(kClient, "refresh_fingerprint", refresh_fingerprint,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str")},
            .returns = "dict[str, Any]");

}  // namespace
}  // namespace atlas
