// How the start flow reports: failed results, trace lines, and secrets masked before tracing.
#include "ignite.hpp"

namespace ignite {
namespace {

void print_debug(loom::Scope g, py::object message, py::object warning) {
    py::object logger = g["logger"];
    // The message is the whole record: no formatting arguments, so a "%" stays as written.
    if (loom::truthy(warning)) {
        logger.attr("warning")(message);
    } else {
        logger.attr("info")(message);
    }
}
LOOM_DEF("_print_debug", print_debug,
         .params = {loom::arg("message").ann("str"),
                    loom::kw("warning", py::bool_(false)).ann("bool")},
         .returns = "None");

py::object fail(loom::Scope g, py::object code, py::object phase, py::object message,
                py::dict kwargs) {
    py::str trace = py::str("ignite failure code={} phase={} message={}")
                        .format(code.attr("name"), phase.attr("value"), message);
    g["_print_debug"](trace, "warning"_a = true);

    py::object error =
        g["ErrorInfo"]("error_code"_a = code.attr("value"), "name"_a = code.attr("name"),
                       "phase"_a = phase.attr("value"), "message"_a = message,
                       "retryable"_a = kwargs.attr("get")("retryable", false),
                       "next_action"_a = kwargs.attr("get")("next_action"),
                       "details"_a = kwargs.attr("get")("details"));
    py::object now_ms = loom::to_int(g["time"].attr("time")() * py::int_(1000));
    py::object meta = g["ResultMeta"]("timestamp_ms"_a = now_ms);
    return g["OperationResult"]("success"_a = false, "error"_a = error, "meta"_a = meta);
}
LOOM_DEF("_fail", fail,
         .params = {loom::arg("code").ann("ErrorCode"), loom::arg("phase").ann("Phase"),
                    loom::arg("message").ann("str"), loom::star_kwargs("kwargs").ann("Any")},
         .returns = "OperationResult[IgniteData]");

py::object redact_for_log(loom::Scope g, py::object value) {
    loom::RecursionGuard guard(" while redacting a value for the log");
    if (loom::is_dict(value)) {
        py::dict masked;
        py::object sensitive = g["_SENSITIVE_LOG_KEYS"];
        for (py::handle pair : value.attr("items")()) {
            py::object key = pair[py::int_(0)];
            py::object item = pair[py::int_(1)];
            if (sensitive.contains(loom::lower(py::str(key)))) {
                masked[key] = g["_REDACTED"];
            } else {
                masked[key] = g["_redact_for_log"](item);
            }
        }
        return masked;
    }
    if (loom::is_list(value)) {
        py::list masked;
        for (py::handle item : value) {
            masked.append(g["_redact_for_log"](item));
        }
        return masked;
    }
    return value;
}
LOOM_DEF("_redact_for_log", redact_for_log, .params = {loom::arg("value").ann("Any")},
         .returns = "Any");

}  // namespace
}  // namespace ignite
