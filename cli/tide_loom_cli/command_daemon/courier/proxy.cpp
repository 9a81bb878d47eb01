// The proxy commands, behind the host's API-key gate for them.
#include "courier.hpp"

namespace courier {
namespace {

// `value or fallback`
py::object or_default(const py::object& value, int fallback) {
    // A 0 counts as false too, so a page of 0 becomes 1, while a negative value passes through as
    // it is.
    return loom::truthy(value) ? value : py::int_(fallback);
}

// One proxy command and its host call.
struct ProxyCommand {
    // Matched against the command by Python equality, first match in table order.
    const char* name;
    // Gets the scope and the request's params; buy-request and regions ignore the params.
    py::object (*run)(const loom::Scope& g, const py::object& params);
};

const ProxyCommand kProxyCommands[] = {
    {"proxy.buy-request",
     [](const loom::Scope& g, const py::object&) { return g["execute_proxy_buy_request"](); }},
    {"proxy.buy-status",
     [](const loom::Scope& g, const py::object& params) {
         // A missing request_id raises ValueError, which handle_proxy answers with
         // CLI_INVALID_ARGUMENT.
         py::object request_id = g["_required_command_str"](params, "request_id");
         return g["execute_proxy_buy_status"]("request_id"_a = request_id);
     }},
    {"proxy.list",
     [](const loom::Scope& g, const py::object& params) {
         // An absent, None or 0 page becomes 1 and limit becomes 200; a non-numeric value raises
         // ValueError before the host is called.
         py::object page = or_default(g["_command_int"](params, "page"), 1);
         py::object limit = or_default(g["_command_int"](params, "limit"), 200);
         return g["execute_proxy_list"]("page"_a = page, "limit"_a = limit);
     }},
    {"proxy.regions",
     [](const loom::Scope& g, const py::object&) { return g["execute_proxy_regions"](); }},
    {"proxy.rename",
     [](const loom::Scope& g, const py::object& params) {
         // proxy_id is read first, so when both parameters are missing the error names proxy_id.
         py::object proxy_id = g["_required_command_int"](params, "proxy_id");
         py::object name = g["_required_command_str"](params, "name");
         return g["execute_proxy_rename"]("proxy_id"_a = proxy_id, "name"_a = name);
     }},
};

// The key gate comes before the lookup, so even an unknown proxy command can be answered with the
// gate's error.
py::object handle_proxy(loom::Scope g, py::object command, py::object params) {
    // Any non-None result is returned as the response as it is.
    py::object auth_error = g["proxy_api_key_error"](command);
    if (!auth_error.is_none()) {
        return auth_error;
    }
    // The comparisons are guarded too: what they raise is mapped like a command's failure.
    const ProxyCommand* chosen = nullptr;
    loom::Outcome answered = loom::try_call([&]() -> py::object {
        chosen = find_command(g, kProxyCommands, command);
        return chosen == nullptr ? py::none() : chosen->run(g, params);
    });
    if (answered.failed()) {
        // A TideLoomCLIError keeps only its text here, like any other failure.
        auto handling = answered.handling();
        // Only a ValueError is told apart; every other exception, whatever its type, is reported
        // as COMMAND_EXECUTION_FAILED.
        const char* code = answered.failed_with(PyExc_ValueError) ? "CLI_INVALID_ARGUMENT"
                                                                  : "COMMAND_EXECUTION_FAILED";
        return g["proxy_error_response"](answered.message(), error_code(g, code));
    }
    if (chosen != nullptr) {
        return answered.value();
    }
    // Unlike the other families, this answer also goes through proxy_error_response.
    return g["proxy_error_response"](unknown_command("Unknown proxy command: ", command),
                                     error_code(g, "COMMAND_UNSUPPORTED"));
}
LOOM_DEF("_handle_proxy", handle_proxy,
         .params = {loom::arg("command").ann("str"), loom::arg("params").ann("dict")},
         .returns = "CliResponse");

}  // namespace
}  // namespace courier
