// Reading one browser, a page of browsers and an environment token: one request each, the
// answer read by key with defaults into a new dictionary of fixed keys.
#include "atlas.hpp"

namespace atlas {
namespace {

constexpr const char* kEnvTokenPath = "/v2/browser/env-token";
constexpr const char* kMissingToken = "Invalid env-token response: missing token";

loom::Coro get_browser(loom::Scope g, py::object self, py::object browser_id) {
    loom::Local<py::str> path = browser_path(g, browser_id);
    py::object answer = co_await loom::call_method(self, "_get", path);
    // The browser's fields are the answer's top level.
    py::object item = self.attr("_normalize_browser_item")(answer);
    py::object get = answer.attr("get");
    py::dict result;
    result["success"] = get("success", true);
    result.attr("update")(item);
    result["request_id"] = get("request_id");
    result["error_message"] = get("error_message");
    co_return result;
}
LOOM_METHOD(kClient, "get_browser", get_browser,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str")},
            .returns = "dict[str, Any]");

// The server's page count, else one derived from an integer count and a positive limit.
py::object page_count(const loom::Scope& g, const py::object& total_pages,
                      const py::object& total_count, const py::object& limit) {
    if (!total_pages.is_none() || !loom::is_int(total_count) || !(limit > py::int_(0))) {
        return total_pages;
    }
    if (total_count > py::int_(0)) {
        return g["math"].attr("ceil")(total_count / limit);
    }
    return py::int_(0);
}

loom::Coro list_browsers(loom::Scope g, py::object self, py::object limit, py::object page) {
    loom::Local<py::dict> params;
    params["page"] = page;
    params["limit"] = limit;
    py::object answer =
        co_await loom::call_method(self, "_get", kBrowsersPath, "params"_a = params);
    py::object get = answer.attr("get");
    // Anything but a list where the items belong reads as no items.
    py::object listed = get("items", py::list());
    py::object entries = loom::is_list(listed) ? get("items", py::list()) : py::list();
    py::list items;
    for (py::handle entry : entries) {
        items.append(self.attr("_normalize_browser_item")(entry));
    }
    py::object total = get("total", py::len(items));
    py::object total_count = get("total_count", total);
    py::object total_pages = page_count(g, get("total_pages", py::none()), total_count, limit);

    py::dict result;
    result["success"] = get("success", true);
    result["items"] = items;
    result["page"] = get("page", page);
    result["limit"] = get("limit", limit);
    result["total_count"] = total_count;
    result["total_pages"] = total_pages;
    result["request_id"] = get("request_id");
    result["error_message"] = get("error_message");
    co_return result;
}
LOOM_METHOD(kClient, "list_browsers", list_browsers,
            .params = {loom::arg("self"), loom::arg("limit", py::int_(20)).ann("int"),
                       loom::arg("page", py::int_(1)).ann("int")},
            .returns = "dict[str, Any]");

loom::Coro get_env_token(py::object self, py::object os_type, py::object os_arch) {
    loom::Local<py::dict> platform;
    if (loom::truthy(os_type)) {
        platform["os_type"] = os_type;
    }
    if (loom::truthy(os_arch)) {
        platform["os_arch"] = os_arch;
    }
    loom::Local params = platform.empty() ? py::object(py::none()) : py::object(platform);
    py::object answer =
        co_await loom::call_method(self, "_get", kEnvTokenPath, "params"_a = params);
    py::object get = answer.attr("get");
    py::object token = get("token");
    py::object expire = get("expire");
    // Without a usable token the answer is a failure, whatever the server says of itself.
    if (!loom::is_nonempty_text(token)) {
        py::dict failure;
        failure["success"] = false;
        failure["error_message"] = kMissingToken;
        failure["request_id"] = get("request_id");
        co_return failure;
    }
    py::dict result;
    result["success"] = py::bool_(loom::truthy(get("success", true)));
    result["token"] = token;
    result["request_id"] = get("request_id");
    if (loom::is_int(expire)) {
        result["expire"] = expire;
    }
    for (const char* key : {"host", "lib_download_url", "lib_version", "error_message"}) {
        py::object value = get(key);
        if (loom::is_nonempty_text(value)) {
            result[key] = value;
        }
    }
    co_return result;
}
LOOM_METHOD(kClient, "get_env_token", get_env_token,
            .params = {loom::arg("self"), loom::arg("os_type", py::none()).ann("str | None"),
                       loom::arg("os_arch", py::none()).ann("str | None")},
            .returns = "dict[str, Any]");

}  // namespace
}  // namespace atlas
