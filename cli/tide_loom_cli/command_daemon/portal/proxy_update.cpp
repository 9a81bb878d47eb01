// The stealth proxy push as portal's own code, with the browser manager our host offers: the
// update's fields from the browser's proxy choice as the open's parameters carry it (read from
// the registry by the parse), the settings that gate it, the request, and a warning for a
// refused answer. Where the host also lets its readers see the daemon's own variables, the push
// runs on the open's loop.
#include "portal.hpp"

namespace portal {

py::object proxy_update(const loom::Scope& g, const py::object& open_params,
                        const py::object& manager_class, const py::object& proxy_types) {
    py::object code = open_params.attr("proxy_type");
    bool is_dynamic = code.equal(py::int_(0));
    bool is_custom = code.equal(py::int_(1));
    bool is_static = code.equal(loom::to_int(proxy_types.attr("STATIC")));
    if (!is_dynamic && !is_custom && !code.equal(py::int_(2)) && !is_static) {
        return py::none();
    }
    py::object settings = g["_require_api_key"]("browser open");
    py::object proxy =
        is_custom ? py::object(open_params.attr("custom_proxy")) : py::object(py::none());
    py::object region =
        is_dynamic ? py::object(open_params.attr("dynamic_proxy")) : py::object(py::none());
    py::object static_id =
        is_static ? py::object(open_params.attr("static_proxy_id")) : py::object(py::none());
    if ((is_dynamic && !loom::truthy(region)) || (is_custom && !loom::truthy(proxy)) ||
        (is_static && static_id.is_none())) {
        return py::none();
    }
    // The manager takes the server's address and the key from the settings and the environment
    // now, where they are the daemon's own, and keeps them for its request.
    py::object manager = manager_class("config"_a = settings.attr("kernel_config")());
    return manager.attr("update_browser")(open_params.attr("browser_id"), "proxy"_a = proxy,
                                          "proxy_type"_a = code, "proxy_region"_a = region,
                                          "static_proxy_id"_a = static_id);
}

void warn_if_refused(const loom::Scope& g, const py::object& browser_id, const py::object& result) {
    if (!loom::truthy(g.attr(result, "success"))) {
        g["logger"].attr("warning")("Failed to sync stealth proxy %s before open: %s", browser_id,
                                    g.attr(result, "error"));
    }
}

namespace {

const char* const kPushFailed = "Failed to sync stealth proxy before open";

}  // namespace

// No worker thread and no event loop of its own: the update is made in the daemon's view of its
// variables (a few reads of small files) and awaited here; best effort, whatever fails is a
// warning.
loom::Coro push_on_loop(loom::Scope g, py::object open_params, py::object manager_class,
                        py::object proxy_types, py::object daemon_environ) {
    loom::Outcome made = loom::try_call([&] {
        return loom::with(daemon_environ(), [&](py::object) {
            return proxy_update(g, open_params, manager_class, proxy_types);
        });
    });
    if (made.failed()) {
        made.log(g["logger"].attr("warning"), kPushFailed);
        co_return py::none();
    }
    loom::Local update = made.value();
    if (update.is_none()) {
        co_return py::none();
    }
    loom::Outcome sent = co_await loom::try_await([&] { return py::object(update); });
    if (sent.failed()) {
        sent.log(g["logger"].attr("warning"), kPushFailed);
        co_return py::none();
    }
    warn_if_refused(g, open_params.attr("browser_id"), sent.value());
    co_return py::none();
}

}  // namespace portal
