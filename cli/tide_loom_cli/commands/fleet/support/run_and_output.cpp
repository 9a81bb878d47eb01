// The command runner: a command's body run under the shared command runtime, its own errors
// turned into error responses, any other failure mapped by the runtime, exit status 1 on failure.
#include "fleet.hpp"

namespace fleet {
namespace {

// Inner `_format_unauthorized_if_needed(error_msg)`; captures the action.
py::object format_unauthorized_if_needed(loom::Scope g, py::object error_msg) {
    py::object format_unauthorized_error =
        g.import_from("tide_loom_cli.conf", "format_unauthorized_error");
    py::object is_unauthorized_error = g.import_from("tide_loom_cli.conf", "is_unauthorized_error");
    // Only a message recognised as unauthorized is rewritten, naming the captured action as the
    // command. Any other message comes back unchanged, and generic_exception_response relies on
    // that equality to decide whether to log.
    if (loom::truthy(is_unauthorized_error(error_msg))) {
        return format_unauthorized_error(error_msg, "command"_a = g.captured(0));
    }
    return error_msg;
}

py::object error_response_for_cli_error(const loom::Scope& g, py::handle exc,
                                        py::handle format_unauthorized) {
    py::object code = exc.attr("error_code");
    py::object message = format_unauthorized(exc.attr("message"));
    py::object name = exc.attr("error_name");
    // An empty or none error_name on the exception falls back to the name derived from its code.
    if (!loom::truthy(name)) {
        name = g["cli_error_name"](code);
    }
    return g["ErrorResponse"]("error"_a = message, "error_code"_a = code, "error_name"_a = name,
                              "error_data"_a = exc.attr("error_data"));
}

// Inner `_execute()`; captures fn, the output format and _format_unauthorized_if_needed.
py::object execute(loom::Scope g) {
    py::object fn = g.captured(0);
    py::object output_format = g.captured(1);
    loom::Outcome ran = loom::try_call([&] { return fn(); });
    if (ran.failed()) {
        // Only TideLoomCLIError becomes a response here. Anything else propagates out of _execute,
        // and the runtime is handed the mapper for those.
        ran.reraise_unless(g["TideLoomCLIError"]);
        auto handling = ran.handling();
        return error_response_for_cli_error(g, ran.error(), g.captured(2));
    }
    py::object result = ran.value();
    // A result without a warning attribute counts as having none.
    py::object warning = g.attr_or(result, "warning", py::none());
    if (loom::truthy(warning)) {
        py::object output_formats = g["OutputFormat"];
        // The format goes through OutputFormat first, so a raw value and the enum member compare
        // alike. The warning is written separately only for JSON output.
        if (output_formats(output_format).equal(output_formats.attr("JSON"))) {
            g["CommandOutputWriter"]("output_format"_a = output_format)
                .attr("write_warning")(warning);
        }
    }
    return result;
}

// An unexpected failure on one line; the traceback is for --verbose, which shows debug records.
void log_unexpected_failure(const loom::Scope& g, py::handle action, py::handle exc,
                            const py::str& error_msg) {
    py::object logger = g["logger"];
    // With debug records enabled, the full traceback is logged and the one-line form is skipped.
    if (loom::truthy(logger.attr("isEnabledFor")(g["logging"].attr("DEBUG")))) {
        logger.attr("warning")("Command %s failed", action, "exc_info"_a = true);
        return;
    }
    // An exception whose text is empty is named by its type. For example, a bare ValueError() logs
    // "ValueError".
    py::object what = loom::truthy(error_msg) ? py::object(error_msg)
                                              : py::object(g["type"](exc).attr("__name__"));
    logger.attr("warning")("Command %s failed: %s (run it again with --verbose to see where)",
                           action, one_line(what));
}

// Inner `_generic_exception_response(exc)`, the runtime's exception mapper; captures the
// action and _format_unauthorized_if_needed. The runtime calls it while `exc` is being handled.
py::object generic_exception_response(loom::Scope g, py::object exc) {
    py::object action = g.captured(0);
    py::str error_msg(exc);
    py::object formatted = g.captured(1)(error_msg);
    // An unchanged message means it was not an unauthorized one. Only then is the failure logged,
    // because the unauthorized text already tells the user what to do.
    if (formatted.equal(error_msg)) {
        log_unexpected_failure(g, action, exc, error_msg);
    }
    // Every failure mapped here carries COMMAND_EXECUTION_FAILED, whatever its exception type.
    py::object code = g["CLIErrorCode"].attr("COMMAND_EXECUTION_FAILED");
    return g["ErrorResponse"]("error"_a = formatted, "error_code"_a = code,
                              "error_name"_a = g["cli_error_name"](code));
}

py::object epoch_ms_now(const loom::Scope& g) {
    // Seconds times 1000, rounded. For example, 2.0004 s gives 2000.4, which becomes 2000 ms.
    return loom::round(g["time"].attr("time")() * py::int_(1000));
}

void run_and_output(loom::Scope g, py::object ctx, py::object action, py::object fn) {
    py::object output_format =
        g.attr(ctx, "obj").attr("get")("format", g["OutputFormat"].attr("JSON"));
    py::object session = g.attr(ctx, "obj").attr("get")("session", "");
    py::object started_at_ms = g.attr(ctx, "obj").attr("get")("started_at_ms");
    // A missing or zero start time in ctx.obj is replaced by the current time. The same applies to
    // perf_start below.
    if (!loom::truthy(started_at_ms)) {
        started_at_ms = epoch_ms_now(g);
    }
    py::object perf_start = g.attr(ctx, "obj").attr("get")("perf_start");
    if (!loom::truthy(perf_start)) {
        perf_start = g["time"].attr("perf_counter")();
    }
    py::object argv = g["list"](g["sys"].attr("argv"));
    py::list command_path;
    command_path.append(action);
    py::object invocation = g["CommandInvocation"](
        "command"_a = action, "command_path"_a = command_path, "argv"_a = argv,
        "session"_a = session, "output_format"_a = output_format, "started_at_ms"_a = started_at_ms,
        "perf_start"_a = perf_start);

    // This closure is built first because both _execute and the mapper capture it as their last
    // value.
    py::object format_unauthorized = g.closure({.name = "_format_unauthorized_if_needed",
                                                .params = {loom::arg("error_msg").ann("str")},
                                                .returns = "str"},
                                               format_unauthorized_if_needed, {action});
    py::object body = g.closure({.name = "_execute", .returns = "CliResponse"}, execute,
                                {fn, output_format, format_unauthorized});
    py::object mapper = g.closure({.name = "_generic_exception_response",
                                   .params = {loom::arg("exc").ann("Exception")},
                                   .returns = "ErrorResponse"},
                                  generic_exception_response, {action, format_unauthorized});

    py::object result = g["CommandRuntime"]().attr("run_model_command")(
        invocation, body, "exception_mapper"_a = mapper);
    py::object exit_code = result.attr("exit_code");
    // Any non-zero exit code becomes typer.Exit(1). Raising from none keeps the chained context
    // out of the traceback.
    if (exit_code.not_equal(py::int_(0))) {
        loom::raise_from_none(g["typer"].attr("Exit")(1));
    }
}
LOOM_DEF("_run_and_output", run_and_output,
         .params = {loom::arg("ctx").ann("typer.Context"), loom::arg("action").ann("str"),
                    loom::arg("fn").ann("Callable[[], CliResponse]")},
         .returns = "None", .doc = "Run fn() through the shared command runtime.");

}  // namespace
}  // namespace fleet
