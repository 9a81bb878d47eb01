// "feedback", "report-log" and "get-skills", with a failure code per command.
#include "courier.hpp"

namespace courier {
namespace {

py::object handle_system(loom::Scope g, py::object command, py::object params) {
    bool matched = true;
    loom::Outcome answered = loom::try_call([&]() -> py::object {
        if (equals(g, command, "feedback")) {
            py::object msg = g["_required_command_str"](params, "msg");
            return g["execute_feedback"](msg);
        }
        if (equals(g, command, "report-log")) {
            // Handed back unawaited: the daemon awaits it, after the overlay is gone.
            py::object report =
                g.import_from("tide_loom_cli.commands.system", "execute_report_log_async");
            return report();
        }
        if (equals(g, command, "get-skills")) {
            py::object topic = g["_command_str"](params, "topic", "allow_empty"_a = true);
            if (!loom::truthy(topic)) {
                topic = py::str("");
            }
            py::object skill_version = g["_command_str"](params, "skill_version");
            return g["execute_get_skills"]("topic"_a = topic, "skill_version"_a = skill_version);
        }
        matched = false;
        return py::none();
    });
    if (answered.failed()) {
        auto handling = answered.handling();
        if (answered.failed_with(g["CliServiceError"])) {
            if (equals(g, command, "feedback")) {
                return error_response(g,
                                      py::str("Failed to submit feedback: ") + answered.message(),
                                      "FEEDBACK_SUBMIT_FAILED");
            }
            if (equals(g, command, "report-log")) {
                return error_response(g, py::str("Failed to upload logs: ") + answered.message(),
                                      "REPORT_LOG_FAILED");
            }
            return error_response(g, answered.message(), "GUIDE_CATALOG_UNAVAILABLE");
        }
        if (answered.failed_with(g["TideLoomCLIError"])) {
            const py::object& error = answered.error();
            py::object message = g.attr(error, "message");
            py::object code = g.attr(error, "error_code");
            py::object name = g.attr(error, "error_name");
            py::object data = g.attr(error, "error_data");
            return g["ErrorResponse"]("error"_a = message, "error_code"_a = code,
                                      "error_name"_a = name, "error_data"_a = data);
        }
        const char* code = equals(g, command, "get-skills") ? "GUIDE_CATALOG_UNAVAILABLE"
                                                            : "COMMAND_EXECUTION_FAILED";
        return error_response(g, answered.message(), code);
    }
    if (matched) {
        return answered.value();
    }
    return error_response(g, unknown_command("Unknown system command: ", command),
                          "COMMAND_UNSUPPORTED");
}
LOOM_DEF("_handle_system", handle_system,
         .params = {loom::arg("command").ann("str"), loom::arg("params").ann("dict")},
         .returns = "CliResponse");

}  // namespace
}  // namespace courier
