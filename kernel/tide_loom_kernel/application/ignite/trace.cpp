// How the start flow reports: failed results, trace lines, and secrets masked before tracing.
#include "ignite.hpp"

namespace ignite {
namespace {

py::object print_debug(loom::Scope g, py::object message, py::object warning) {
    py::object logger = g["logger"];
    // The message is the whole record: no formatting arguments, so a "%" stays as written.
    if (loom::truthy(warning)) {
        logger.attr("warning")(message);
    } else {
        logger.attr("info")(message);
    }
    return py::none();
}

py::object fail(loom::Scope g, py::object code, py::object phase, py::object message,
                py::dict kwargs) {
    py::str trace = py::str("ignite failure code={} phase={} message={}")
                        .format(code.attr("name"), phase.attr("value"), message);
    g["_print_debug"](trace, py::arg("warning") = true);

    py::object error = g["ErrorInfo"](
        py::arg("error_code") = code.attr("value"), py::arg("name") = code.attr("name"),
        py::arg("phase") = phase.attr("value"), py::arg("message") = message,
        py::arg("retryable") = kwargs.attr("get")("retryable", false),
        py::arg("next_action") = kwargs.attr("get")("next_action"),
        py::arg("details") = kwargs.attr("get")("details"));
    py::object now_ms = loom::to_int(g["time"].attr("time")() * py::int_(1000));
    py::object meta = g["ResultMeta"](py::arg("timestamp_ms") = now_ms);
    return g["OperationResult"](py::arg("success") = false, py::arg("error") = error,
                                py::arg("meta") = meta);
}

py::object redact_for_log(loom::Scope g, py::object value) {
    loom::RecursionGuard guard(" while redacting a value for the log");
    if (PyDict_Check(value.ptr())) {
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
    if (PyList_Check(value.ptr())) {
        py::list masked;
        for (py::handle item : value) {
            masked.append(g["_redact_for_log"](item));
        }
        return masked;
    }
    return value;
}

}  // namespace

void def_print_debug(loom::Module& m) {
    m.def({.name = "_print_debug",
           .params = {loom::arg("message").ann("str"),
                      loom::kw("warning", py::bool_(false)).ann("bool")},
           .returns = "None"},
          print_debug);
}

void def_fail(loom::Module& m) {
    m.def({.name = "_fail",
           .params = {loom::arg("code").ann("ErrorCode"), loom::arg("phase").ann("Phase"),
                      loom::arg("message").ann("str"), loom::star_kwargs("kwargs").ann("Any")},
           .returns = "OperationResult[IgniteData]"},
          fail);
}

void def_redact_for_log(loom::Module& m) {
    m.def({.name = "_redact_for_log", .params = {loom::arg("value").ann("Any")}, .returns = "Any"},
          redact_for_log);
}

}  // namespace ignite
