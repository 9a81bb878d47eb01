// Exceptions raised and handled in C++ the way Python code would.
#include "probe.hpp"

namespace probe {
namespace {

// try: fn()  except Exception as err: raise RuntimeError("wrapped") from err
py::object reraise_from(loom::Scope g, py::object fn) {
    try {
        return fn();
    } catch (py::error_already_set& err) {
        if (!loom::is_exception(err)) {
            throw;
        }
        loom::Handling handling(err);
        loom::raise_from(g["RuntimeError"]("wrapped"), err.value());
    }
}

// try: fn()  except Exception: raise RuntimeError("replaced") from None
py::object reraise_from_none(loom::Scope g, py::object fn) {
    try {
        return fn();
    } catch (py::error_already_set& err) {
        if (!loom::is_exception(err)) {
            throw;
        }
        loom::Handling handling(err);
        loom::raise_from_none(g["RuntimeError"]("replaced"));
    }
}

// try: fn()  except Exception: return handler()
py::object call_in_handler(py::object fn, py::object handler) {
    try {
        return fn();
    } catch (py::error_already_set& err) {
        if (!loom::is_exception(err)) {
            throw;
        }
        loom::Handling handling(err);
        return handler();
    }
}

// try: fn()  except Exception: logger.error("step %s failed", step, exc_info=True)
py::object log_failure(py::object logger, py::object step, py::object fn) {
    try {
        fn();
    } catch (py::error_already_set& err) {
        if (!loom::is_exception(err)) {
            throw;
        }
        loom::Handling handling(err);
        logger.attr("error")("step %s failed", step, py::arg("exc_info") = true);
        return py::bool_(false);
    }
    return py::bool_(true);
}

}  // namespace

void define_errors(loom::Module& m) {
    using loom::arg;
    m.def({.name = "reraise_from", .params = {arg("fn")}}, reraise_from);
    m.def({.name = "reraise_from_none", .params = {arg("fn")}}, reraise_from_none);
    m.def({.name = "call_in_handler", .params = {arg("fn"), arg("handler")}}, call_in_handler);
    m.def({.name = "log_failure", .params = {arg("logger"), arg("step"), arg("fn")}}, log_failure);
}

}  // namespace probe
