// "feedback", "report-log" and "get-skills", with a failure code per command.
#include "courier.hpp"

namespace courier {
namespace {

// One system command: its host call and how its failures are answered.
struct SystemCommand {
    // Matched by Python equality, first match in table order.
    const char* name;
    // Gets the scope and the request's params; report-log ignores them.
    py::object (*run)(const loom::Scope& g, const py::object& params);
    // A CliServiceError's message prefix and code.
    const char* service_error_prefix;
    // get-skills has an empty prefix, so its service error's message goes out unchanged.
    const char* service_error_code;
};

const SystemCommand kSystemCommands[] = {
    {"feedback",
     [](const loom::Scope& g, const py::object& params) {
         // A missing msg raises a plain ValueError, which matches neither error class in
         // handle_system and is answered with COMMAND_EXECUTION_FAILED.
         py::object msg = g["_required_command_str"](params, "msg");
         return g["execute_feedback"](msg);
     },
     "Failed to submit feedback: ", "FEEDBACK_SUBMIT_FAILED"},
    {"report-log",
     [](const loom::Scope& g, const py::object&) {
         // Handed back unawaited: the daemon awaits it, after the overlay is gone.
         py::object report =
             g.import_from("tide_loom_cli.commands.system", "execute_report_log_async");
         // Only what this call raises meets this entry's prefix and code; what the awaited work
         // raises does not pass through handle_system.
         return report();
     },
     "Failed to upload logs: ", "REPORT_LOG_FAILED"},
    {"get-skills",
     [](const loom::Scope& g, const py::object& params) {
         // allow_empty keeps "" instead of None, and a None topic is replaced by "" too, so the
         // host always gets a str.
         py::object topic = g["_command_str"](params, "topic", "allow_empty"_a = true);
         if (!loom::truthy(topic)) {
             topic = py::str("");
         }
         // Without allow_empty, an empty skill_version reaches the host as None.
         py::object skill_version = g["_command_str"](params, "skill_version");
         return g["execute_get_skills"]("topic"_a = topic, "skill_version"_a = skill_version);
     },
     "", "GUIDE_CATALOG_UNAVAILABLE"},
};

// Failures are checked in this order: CliServiceError, then TideLoomCLIError, then everything
// else, so an error that is both is treated as a service error.
py::object handle_system(loom::Scope g, py::object command, py::object params) {
    // The comparisons are guarded too: what they raise is mapped like a command's failure.
    const SystemCommand* chosen = nullptr;
    loom::Outcome answered = loom::try_call([&]() -> py::object {
        chosen = find_command(g, kSystemCommands, command);
        return chosen == nullptr ? py::none() : chosen->run(g, params);
    });
    if (answered.failed()) {
        auto handling = answered.handling();
        if (answered.failed_with(g["CliServiceError"])) {
            // nullptr means the service error came from the comparisons themselves; otherwise, for
            // example, feedback failing with "timeout" gives "Failed to submit feedback: timeout"
            // with FEEDBACK_SUBMIT_FAILED.
            const SystemCommand* failed = find_command(g, kSystemCommands, command);
            if (failed == nullptr) {
                return error_response(g, answered.message(), "GUIDE_CATALOG_UNAVAILABLE");
            }
            return error_response(g, py::str(failed->service_error_prefix) + answered.message(),
                                  failed->service_error_code);
        }
        // Unlike the proxy handler, this keeps the error's code, name and data, not just its text.
        if (answered.failed_with(g["TideLoomCLIError"])) {
            const py::object& error = answered.error();
            py::object message = g.attr(error, "message");
            py::object code = g.attr(error, "error_code");
            py::object name = g.attr(error, "error_name");
            py::object data = g.attr(error, "error_data");
            return g["ErrorResponse"]("error"_a = message, "error_code"_a = code,
                                      "error_name"_a = name, "error_data"_a = data);
        }
        // get-skills reports any other failure as an unavailable catalog; the other commands
        // report COMMAND_EXECUTION_FAILED.
        const char* code = equals(g, command, "get-skills") ? "GUIDE_CATALOG_UNAVAILABLE"
                                                            : "COMMAND_EXECUTION_FAILED";
        return error_response(g, answered.message(), code);
    }
    if (chosen != nullptr) {
        return answered.value();
    }
    // Reached only when no entry matched and nothing was raised.
    return error_response(g, unknown_command("Unknown system command: ", command),
                          "COMMAND_UNSUPPORTED");
}
LOOM_DEF("_handle_system", handle_system,
         .params = {loom::arg("command").ann("str"), loom::arg("params").ann("dict")},
         .returns = "CliResponse");

}  // namespace
}  // namespace courier
