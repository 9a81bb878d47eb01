// The binary prefetch: installs the binaries a start of a browser would need, without starting
// it, so that the start skips its downloads.
#include "browser_ids.hpp"
#include "prefetch/prefetch_state.hpp"

namespace ignite {
namespace {

constexpr const char* kEnsureBinariesDoc =
    "Pre-download kernel/gateway/relay binaries without starting the browser.\n"
    "\n"
    "Calls start_config to discover the required versions, then downloads any\n"
    "missing binaries so that later starts skip the download phase.\n";

loom::Coro run_prefetch(Prefetch f) {
    co_await plan_prefetch(f);
    loom::Local failure = co_await exchange_prefetch_config(f);
    if (!failure.is_none()) {
        co_return failure;
    }
    py::object result = co_await install_prefetched_binaries(f);
    co_return result;
}

loom::Coro ensure_binaries(loom::Scope g, py::object self, py::object browser_id, py::dict kwargs) {
    if (!is_valid_browser_id(browser_id)) {
        co_return prefetch_failure(g, "BROWSER_LAUNCH_FAILED", "VALIDATE_INPUT",
                                   invalid_browser_id_message(browser_id));
    }
    py::object result =
        co_await run_prefetch(loom::make_state<PrefetchState>(g, self, browser_id, kwargs));
    co_return result;
}
LOOM_METHOD(kService, "ensure_binaries", ensure_binaries,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str"),
                       loom::star_kwargs("kwargs").ann("Any")},
            .returns = "OperationResult[None]", .doc = kEnsureBinariesDoc);

}  // namespace

py::object prefetch_failure(const loom::Scope& g, const char* code, const char* phase,
                            py::handle message) {
    py::object error_code = g["ErrorCode"].attr(code);
    py::object error = g["ErrorInfo"](
        "error_code"_a = error_code.attr("value"), "name"_a = error_code.attr("name"),
        "phase"_a = g["Phase"].attr(phase).attr("value"), "message"_a = message);
    return g["OperationResult"]("success"_a = false, "error"_a = error);
}

py::object prefetch_success(const loom::Scope& g) {
    return g["OperationResult"]("success"_a = true);
}

void PrefetchState::trace(const py::str& text) const {
    g["_print_debug"](text);
}

}  // namespace ignite
