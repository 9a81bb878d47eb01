// The machine code of a service.
#include "machine_code_source.hpp"

namespace ignite {

loom::Coro obtain_machine_code(loom::Scope g, py::object service, py::object traced_browser_id) {
    // None means no tracing. Any other value, even "", is used as the traced id.
    bool traced = !traced_browser_id.is_none();
    loom::Local machine_code = service.attr("_config").attr("get")("machine_code", "");
    loom::Local source = service.attr("_machine_code_service");
    // The service is asked only when the configured code is empty and a service exists; a
    // configured code skips the call.
    if (!loom::truthy(machine_code) && !source.is_none()) {
        if (traced) {
            g["_print_debug"](py::str("ignite phase=machine_code_service_start browser_id={}")
                                  .format(traced_browser_id));
        }
        // get_or_create may be awaited. Its answer replaces the empty configured value.
        machine_code = co_await loom::call_method(source, "get_or_create");
        if (traced) {
            g["_print_debug"](
                py::str("ignite phase=machine_code_service_done browser_id={} has_machine_code={}")
                    .format(traced_browser_id, py::bool_(loom::truthy(machine_code))));
        }
    }
    // Reached with an empty value when there is no service or the service returned an empty code.
    if (!loom::truthy(machine_code)) {
        loom::raise(g["RuntimeError"]("Failed to obtain machine code from machine code service"));
    }
    co_return machine_code;
}

loom::Coro refreshed_machine_code(loom::Scope g, py::object service) {
    // The value starts empty so that the service's answer takes precedence over the config, the
    // reverse of obtain_machine_code's order.
    loom::Local machine_code = py::str("");
    loom::Local source = service.attr("_machine_code_service");
    if (!source.is_none()) {
        machine_code = co_await loom::call_method(source, "get_or_create");
    }
    // The configured code is the one the start sent: enough where nothing else gives one.
    if (!loom::truthy(machine_code)) {
        machine_code = service.attr("_config").attr("get")("machine_code", "");
    }
    if (!loom::truthy(machine_code)) {
        loom::raise(g["RuntimeError"]("Failed to obtain machine code from machine code service"));
    }
    co_return machine_code;
}

}  // namespace ignite
