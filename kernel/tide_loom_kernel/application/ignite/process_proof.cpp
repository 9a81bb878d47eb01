// Proof that a recorded pid is still the process a start launched.
#include "process_proof.hpp"

namespace ignite {
namespace {

constexpr const char* kProcessUtil = "tide_loom_kernel.infrastructure.runtime.process_util";

// Only a positive int names one process (0 and below address process groups, a bool would pass
// for 1); our own pid would be the service itself.
bool names_another_process(const loom::Scope& g, py::handle pid) {
    return loom::is_int(pid) && !loom::is_bool(pid) && pid > py::int_(0) &&
           !pid.equal(g.import_from("os", "getpid")());
}

// The words of the process's command line as bytes; None where it cannot be read (the process
// is gone, or there is no /proc: then nothing can be proven by it).
py::object command_line(const loom::Scope& g, py::handle pid) {
    py::str path = py::str("/proc/{}/cmdline").format(pid);
    loom::Outcome read = loom::try_call([&] {
        return loom::with(g["open"](path, "rb"),
                          [](py::object file) { return file.attr("read")(); });
    });
    read.reraise_unless(PyExc_OSError);
    if (read.failed()) {
        return py::none();
    }
    py::bytes separator("\0", 1);
    return read.value().attr("removesuffix")(separator).attr("split")(separator);
}

bool carries(const py::object& arguments, const py::object& mark) {
    py::object as_value = py::bytes("=") + mark;
    for (py::handle argument : arguments) {
        if (argument.equal(mark) || loom::truthy(argument.attr("endswith")(as_value))) {
            return true;
        }
    }
    return false;
}

bool carries_a_mark(const loom::Scope& g, py::handle pid, const py::list& marks) {
    py::object arguments = command_line(g, pid);
    if (arguments.is_none()) {
        return false;
    }
    py::object encode = g.import_from("os", "fsencode");
    for (py::handle mark : marks) {
        if (loom::is_nonempty_text(mark) && carries(arguments, encode(mark))) {
            return true;
        }
    }
    return false;
}

}  // namespace

py::object launch_start_time(const loom::Scope& g, py::handle pid) {
    py::object read = g.host_extra(kProcessUtil, "process_start_time");
    if (read.is_none() || !names_another_process(g, pid)) {
        return py::none();
    }
    return read(pid);
}

void set_record_extra(const loom::Scope& g, const py::object& record, const char* field,
                      py::handle value) {
    if (!g.attr_or(record, field, g["_UNSET"]).is(g["_UNSET"])) {
        record.attr(field) = value;
    }
}

bool is_launched_process(const loom::Scope& g, py::handle pid, py::handle recorded_start,
                         const py::list& marks) {
    if (!names_another_process(g, pid)) {
        return false;
    }
    py::object read = g.host_extra(kProcessUtil, "process_start_time");
    if (!recorded_start.is_none() && !read.is_none()) {
        return py::object(read(pid)).equal(recorded_start);
    }
    return carries_a_mark(g, pid, marks);
}

py::object process_age(const loom::Scope& g, py::handle pid) {
    py::object age = g.host_extra(kProcessUtil, "process_age");
    return age.is_none() ? py::object(py::none()) : age(pid);
}

py::list helper_marks(const loom::Scope& g, const py::object& record) {
    py::list marks;
    marks.append(g.attr_or(record, "browser_id", py::none()));
    marks.append(g.attr_or(record, "gateway_ipc_endpoint", py::none()));
    return marks;
}

}  // namespace ignite
