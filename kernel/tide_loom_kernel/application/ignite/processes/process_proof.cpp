// Proof that a recorded pid is still the process a start launched.
#include <cstddef>

#include "outside_text.hpp"
#include "processes/process_proof.hpp"

namespace ignite {
namespace {

constexpr const char* kProcessUtil = "tide_loom_kernel.infrastructure.runtime.process_util";

// The bytes of a file under /proc; None where it cannot be read (the process is gone, or there
// is no /proc).
py::object read_proc_file(const loom::Scope& g, const py::str& path) {
    loom::Outcome read = loom::try_call([&] {
        return loom::with(g["open"](path, "rb"),
                          [](py::object file) { return file.attr("read")(); });
    });
    read.reraise_unless(PyExc_OSError);
    return read.failed() ? py::object(py::none()) : read.value();
}

// The words of the process's command line as bytes; None where it cannot be read (then nothing
// can be proven by it).
py::object command_line(const loom::Scope& g, py::handle pid) {
    py::object read = read_proc_file(g, py::str("/proc/{}/cmdline").format(pid));
    if (read.is_none()) {
        return py::none();
    }
    py::bytes separator("\0", 1);
    return read.attr("removesuffix")(separator).attr("split")(separator);
}

// Seconds the running process has run, as the system counts them from its boot (a change of
// the wall clock moves nothing); None where /proc cannot tell.
py::object age_since_boot(const loom::Scope& g, py::handle pid) {
    py::object stat = read_proc_file(g, py::str("/proc/{}/stat").format(pid));
    py::object uptime = read_proc_file(g, py::str("/proc/uptime"));
    if (stat.is_none() || uptime.is_none()) {
        return py::none();
    }
    loom::Outcome age = loom::try_call([&]() -> py::object {
        // The command name may hold blanks and parentheses: the state follows the last ")".
        py::list fields = stat.attr("rpartition")(py::bytes(")"))[py::int_(2)].attr("split")();
        py::object state = fields[py::int_(0)];
        if (state.equal(py::bytes("Z")) || state.equal(py::bytes("X"))) {
            return py::none();  // ended, its parent not told yet
        }
        py::object ticks = g.import_from("os", "sysconf")("SC_CLK_TCK");
        py::object started = py::int_(fields[py::int_(19)]) / ticks;
        py::object since_boot = py::float_(uptime.attr("split")()[py::int_(0)]);
        return g["max"](py::float_(0.0), since_boot - started);
    });
    age.reraise_unless(py::make_tuple(g["ValueError"], g["IndexError"], g["OSError"]));
    return age.failed() ? py::object(py::none()) : age.value();
}

// An option's name: "-x" or "--name", not the "--" that ends the options, nor "--name=value".
bool is_option_name(const py::object& argument) {
    return loom::truthy(argument.attr("startswith")(py::bytes("-"))) &&
           !argument.equal(py::bytes("-")) && !argument.equal(py::bytes("--")) &&
           !loom::contains(argument, py::bytes("="));
}

// Whether `mark` is given as an option's value (`--name=mark`, or `--name mark`). A user's own
// command naming the browser or its folder as a plain word (`... browser open <id>`) is not a
// process the start launched.
bool carries(const py::object& arguments, const py::object& mark) {
    py::object as_value = py::bytes("=") + mark;
    py::object previous = py::bytes("");
    for (py::handle argument : arguments) {
        py::object word = py::reinterpret_borrow<py::object>(argument);
        if ((word.equal(mark) && is_option_name(previous)) ||
            (loom::truthy(word.attr("startswith")(py::bytes("-"))) &&
             loom::truthy(word.attr("endswith")(as_value)))) {
            return true;
        }
        previous = word;
    }
    return false;
}

// Whether the command line `arguments` carries one of `marks` as an option's value.
bool carries_any(const loom::Scope& g, const py::object& arguments, const py::list& marks) {
    py::object encode = g.import_from("os", "fsencode");
    for (py::handle mark : marks) {
        if (loom::is_nonempty_text(mark) && carries(arguments, encode(mark))) {
            return true;
        }
    }
    return false;
}

bool carries_a_mark(const loom::Scope& g, py::handle pid, const py::list& marks) {
    py::object arguments = command_line(g, pid);
    return !arguments.is_none() && carries_any(g, arguments, marks);
}

// How /proc/net/unix names the socket bound at `endpoint`: an absolute path as it is; an
// abstract name (a leading NUL, or the "@" that spells one) with "@" for each NUL, as the table
// shows it. None for anything else: a relative path names a file only in its binder's folder.
py::object listed_socket_name(const loom::Scope& g, const py::object& endpoint) {
    if (!loom::is_nonempty_text(endpoint)) {
        return py::none();
    }
    py::object name = g.import_from("os", "fsencode")(endpoint);
    for (char lead : {'/', '@', '\0'}) {
        if (loom::truthy(name.attr("startswith")(py::bytes(&lead, 1)))) {
            return name.attr("replace")(py::bytes("\0", 1), py::bytes("@"));
        }
    }
    return py::none();
}

// The descriptors of the Unix sockets listed as `name` in /proc/net/unix (the listening socket
// and the connections it accepted), in the form /proc/<pid>/fd links name them
// ("socket:[<inode>]"); empty where none is bound there or /proc cannot tell.
py::set sockets_listed_as(const loom::Scope& g, const py::object& name) {
    py::set sockets;
    py::object table = read_proc_file(g, py::str("/proc/net/unix"));
    if (table.is_none()) {
        return sockets;
    }
    py::list rows = table.attr("splitlines")();
    // Num RefCount Protocol Flags Type St Inode Path; the path, last, may hold blanks.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        py::list fields = rows[i].attr("split")(py::none(), 7);
        if (fields.size() == 8 && py::object(fields[7]).equal(name)) {
            sockets.add(py::str("socket:[{}]").format(fields[6].attr("decode")("ascii")));
        }
    }
    return sockets;
}

// Whether `pid` holds a Unix socket bound at `endpoint` (an absolute path or an abstract name;
// a named pipe is nothing /proc lists). Its descriptors can be read for our own processes only:
// another user's proves nothing.
bool holds_socket_at(const loom::Scope& g, py::handle pid, const py::object& endpoint) {
    py::object listed = listed_socket_name(g, endpoint);
    if (listed.is_none()) {
        return false;
    }
    py::set sockets = sockets_listed_as(g, listed);
    if (sockets.empty()) {
        return false;
    }
    loom::Outcome held = loom::try_call([&]() -> py::object {
        py::str folder = py::str("/proc/{}/fd").format(pid);
        py::object read_link = g.import_from("os", "readlink");
        for (py::handle name : g.import_from("os", "listdir")(folder)) {
            // A descriptor closed meanwhile is one that was not it.
            loom::Outcome link =
                loom::try_call([&] { return read_link(py::str("{}/{}").format(folder, name)); });
            link.reraise_unless(PyExc_OSError);
            if (!link.failed() && sockets.contains(link.value())) {
                return py::bool_(true);
            }
        }
        return py::bool_(false);
    });
    held.reraise_unless(PyExc_OSError);
    return !held.failed() && loom::truthy(held.value());
}

// Whether the record was written in an earlier boot than this one: then every pid it names is
// anyone's.
bool is_earlier_boot(const loom::Scope& g, const ProcessProof& proof) {
    if (proof.boot.is_none()) {
        return false;
    }
    py::object now = current_boot_id(g);
    return !now.is_none() && !now.equal(proof.boot);
}

// The pid's start time now, where the host reads start times; None where it does not, or the
// process cannot be read (gone, or hidden from us).
py::object start_time_now(const loom::Scope& g, py::handle pid) {
    py::object read = g.host_extra(kProcessUtil, "process_start_time");
    return read.is_none() ? read : py::object(read(pid));
}

// The real uid of the process, as /proc tells it (whatever the process made of its own
// dumpable flag, which /proc/<pid> itself follows); None where it cannot be read.
py::object real_uid(const loom::Scope& g, py::handle pid) {
    py::object status = read_proc_file(g, py::str("/proc/{}/status").format(pid));
    if (status.is_none()) {
        return status;
    }
    for (py::handle line : status.attr("splitlines")()) {
        py::list fields = py::reinterpret_borrow<py::object>(line).attr("split")();
        if (fields.size() > 1 && py::object(fields[0]).equal(py::bytes("Uid:"))) {
            return py::int_(fields[1]);
        }
    }
    return py::none();
}

// Whether `pid` is another user's process, which no start of ours launched: signalling it is
// refused (our processes we may signal), or /proc names another real uid (a user that may signal
// anything, as root, is told so).
bool is_other_users_process(const loom::Scope& g, py::handle pid) {
    loom::Outcome probed = loom::try_call([&] { g.import_from("os", "kill")(pid, 0); });
    probed.reraise_unless(PyExc_OSError);
    if (probed.failed_with(PyExc_PermissionError)) {
        return true;
    }
    py::object uid = real_uid(g, pid);
    return !uid.is_none() && !uid.equal(g.import_from("os", "getuid")());
}

}  // namespace

bool names_another_process(const loom::Scope& g, py::handle pid) {
    return loom::is_int(pid) && !loom::is_bool(pid) && pid > py::int_(0) &&
           !pid.equal(g.import_from("os", "getpid")());
}

ProcessProof gateway_proof(const loom::Scope& g, const py::object& record) {
    ProcessProof proof = relay_proof(g, record);
    proof.started = g.attr_or(record, "gateway_started", py::none());
    return proof;
}

ProcessProof relay_proof(const loom::Scope& g, const py::object& record) {
    py::object endpoint = g.attr_or(record, "gateway_ipc_endpoint", py::none());
    ProcessProof proof{.started = py::none(),
                       .marks = py::list(),
                       .boot = g.attr_or(record, "boot_id", py::none()),
                       .endpoint = endpoint};
    proof.marks.append(endpoint);
    return proof;
}

ProcessProof kernel_proof(const loom::Scope& g, const py::object& record, py::handle profile_dir) {
    // The kernel connects to its IPC endpoint rather than serving it: no socket proves it.
    ProcessProof proof{.started = g.attr_or(record, "browser_started", py::none()),
                       .marks = py::list(),
                       .boot = g.attr_or(record, "boot_id", py::none()),
                       .endpoint = py::none()};
    proof.marks.append(py::str(profile_dir));
    proof.marks.append(g.attr_or(record, "browser_ipc_endpoint", py::none()));
    return proof;
}

py::object proof_value(const ProcessProof& proof) {
    return py::make_tuple(proof.started, proof.marks, proof.boot, proof.endpoint);
}

ProcessProof proof_of_value(py::handle value) {
    auto [started, marks, boot, endpoint] =
        loom::unpack<4>(py::reinterpret_borrow<py::object>(value));
    return ProcessProof{.started = started, .marks = marks, .boot = boot, .endpoint = endpoint};
}

py::object current_boot_id(const loom::Scope& g) {
    py::object read = read_proc_file(g, py::str("/proc/sys/kernel/random/boot_id"));
    return read.is_none() ? read
                          : py::object(read.attr("decode")("ascii", "replace").attr("strip")());
}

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

bool is_launched_process(const loom::Scope& g, py::handle pid, const ProcessProof& proof) {
    if (!names_another_process(g, pid) || is_earlier_boot(g, proof) ||
        is_other_users_process(g, pid)) {
        return false;
    }
    py::object now = start_time_now(g, pid);
    if (!proof.started.is_none() && !g.host_extra(kProcessUtil, "process_start_time").is_none()) {
        return now.equal(proof.started);
    }
    // No start time to compare (an earlier build's record, or a host that reads none): the
    // socket the start gave it to serve proves, or the command line, as an option's value,
    // which a plain word naming the browser is not.
    return holds_socket_at(g, pid, proof.endpoint) || carries_a_mark(g, pid, proof.marks);
}

py::object why_not_launched(const loom::Scope& g, py::handle pid, const ProcessProof& proof,
                            bool with_launcher_marks) {
    if (is_earlier_boot(g, proof)) {
        return py::str("the record is of an earlier boot");
    }
    py::object now = start_time_now(g, pid);
    if (!proof.started.is_none() && !now.is_none()) {
        return now.equal(proof.started) ? py::object(py::none())
                                        : py::str("its start time is not the recorded one");
    }
    if (!with_launcher_marks) {
        return py::none();
    }
    if (is_other_users_process(g, pid)) {
        return py::str("it is another user's process");
    }
    py::object arguments = command_line(g, pid);
    if (!arguments.is_none() && !carries_any(g, arguments, proof.marks)) {
        return py::str("its command line carries nothing the start gave it");
    }
    return py::none();
}

py::object program_name(const loom::Scope& g, py::handle pid) {
    py::object arguments = command_line(g, pid);
    if (arguments.is_none() || py::len(arguments) == 0) {
        return py::none();
    }
    py::object program = g.import_from("os", "fsdecode")(arguments[py::int_(0)]);
    py::object name = program.attr("rpartition")("/")[py::int_(2)];
    return is_plain_name(name) ? name : py::object(py::none());
}

py::object process_age(const loom::Scope& g, py::handle pid) {
    py::object age = g.host_extra(kProcessUtil, "process_age");
    return age.is_none() ? age_since_boot(g, pid) : py::object(age(pid));
}

}  // namespace ignite
