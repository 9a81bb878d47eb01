// The machine code of a service.
#include "machine_code_source.hpp"

namespace ignite {

loom::Coro obtain_machine_code(loom::Scope g, py::object service) {
    loom::Local machine_code = service.attr("_config").attr("get")("machine_code", "");
    loom::Local source = service.attr("_machine_code_service");
    if (!loom::truthy(machine_code) && !source.is_none()) {
        machine_code = co_await source.attr("get_or_create")();
    }
    if (!loom::truthy(machine_code)) {
        loom::raise(g["RuntimeError"]("Failed to obtain machine code from machine code service"));
    }
    co_return machine_code;
}

}  // namespace ignite
