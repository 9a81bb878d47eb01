// Signalling and ending a recorded process through the pid descriptor its proof holds.
#include "processes/held_processes.hpp"

namespace ignite {
namespace {

// How long an ended process is given to exit after SIGTERM, and after SIGKILL; how often its
// descriptor is looked at meanwhile.
constexpr double kTermWaitSeconds = 5.0;
constexpr double kKillWaitSeconds = 1.0;
constexpr double kExitPollSeconds = 0.1;

// The pid descriptor of `pid`, or None where the system has none; ProcessLookupError goes on.
py::object open_pid_descriptor(const loom::Scope& g, py::handle pid) {
    py::object open = g.attr_or(g.import_module("os"), "pidfd_open", py::none());
    if (open.is_none()) {
        return py::none();
    }
    loom::Outcome opened = loom::try_call([&] { return open(pid); });
    opened.reraise_unless(PyExc_OSError);
    if (opened.failed_with(PyExc_ProcessLookupError)) {
        opened.reraise();
    }
    // Any other OSError: this system gives no pid descriptors.
    return opened.failed() ? py::object(py::none()) : opened.value();
}

// Whether the process held by `pidfd` has exited: its descriptor reads ready.
bool has_exited(const loom::Scope& g, const py::object& pidfd) {
    py::list watched;
    watched.append(pidfd);
    py::object ready = g.import_from("select", "select")(watched, py::list(), py::list(), 0);
    return loom::truthy(ready[py::int_(0)]);
}

// Sends `signal_name` to the held process; false once it has exited.
bool send(const loom::Scope& g, const py::object& pidfd, const char* signal_name) {
    loom::Outcome sent = loom::try_call([&] {
        g.import_from("signal", "pidfd_send_signal")(pidfd, g.import_from("signal", signal_name));
    });
    sent.reraise_unless(PyExc_ProcessLookupError);
    return !sent.failed();
}

// Whether the held process exits within `seconds`.
loom::Coro exits_within(loom::Scope g, py::object pidfd, double seconds) {
    for (double waited = 0.0; waited < seconds; waited += kExitPollSeconds) {
        if (has_exited(g, pidfd)) {
            co_return py::bool_(true);
        }
        co_await loom::call_method(g["asyncio"], "sleep", kExitPollSeconds);
    }
    co_return py::bool_(has_exited(g, pidfd));
}

// A stopped process acts on SIGTERM only once continued: SIGCONT follows it at once.
loom::Coro terminate(loom::Scope g, py::object pidfd) {
    if (!send(g, pidfd, "SIGTERM") || !send(g, pidfd, "SIGCONT")) {
        co_return py::none();
    }
    loom::Local ended = co_await exits_within(g, pidfd, kTermWaitSeconds);
    if (!loom::truthy(ended) && send(g, pidfd, "SIGKILL")) {
        co_await exits_within(g, pidfd, kKillWaitSeconds);
    }
    co_return py::none();
}

// Sends `signal_name` to `pid` while `proof` still holds it; false once it does not (ended, or
// its number passed on).
bool send_while_proven(const loom::Scope& g, py::handle pid, py::handle proof,
                       const char* signal_name) {
    if (!loom::truthy(g["_pid_exists"](pid)) ||
        !is_launched_process(g, pid, proof_of_value(proof))) {
        return false;
    }
    loom::Outcome sent = loom::try_call(
        [&] { g.import_from("os", "kill")(pid, g.import_from("signal", signal_name)); });
    sent.reraise_unless(PyExc_ProcessLookupError);
    return !sent.failed();
}

// Whether `pid` stops being the process `proof` holds within `seconds`.
loom::Coro leaves_within(loom::Scope g, py::object pid, py::object proof, double seconds) {
    for (double waited = 0.0; waited < seconds; waited += kExitPollSeconds) {
        if (!loom::truthy(g["_pid_exists"](pid)) ||
            !is_launched_process(g, pid, proof_of_value(proof))) {
            co_return py::bool_(true);
        }
        co_await loom::call_method(g["asyncio"], "sleep", kExitPollSeconds);
    }
    co_return py::bool_(false);
}

// Without a pid descriptor: by number, the proof taken again before each signal.
loom::Coro terminate_by_number(loom::Scope g, py::object pid, py::object proof) {
    if (!send_while_proven(g, pid, proof, "SIGTERM") ||
        !send_while_proven(g, pid, proof, "SIGCONT")) {
        co_return py::none();
    }
    loom::Local left = co_await leaves_within(g, pid, proof, kTermWaitSeconds);
    if (!loom::truthy(left) && send_while_proven(g, pid, proof, "SIGKILL")) {
        co_await leaves_within(g, pid, proof, kKillWaitSeconds);
    }
    co_return py::none();
}

}  // namespace

bool hold_launched_process(const loom::Scope& g, py::handle pid, const ProcessProof& proof,
                           py::object& pidfd) {
    pidfd = py::none();
    if (!names_another_process(g, pid)) {
        return false;
    }
    loom::Outcome opened = loom::try_call([&] { return open_pid_descriptor(g, pid); });
    opened.reraise_unless(PyExc_ProcessLookupError);
    if (opened.failed()) {
        return false;  // gone already
    }
    py::object held = opened.value();
    bool proven = loom::on_failure([&] { return is_launched_process(g, pid, proof); },
                                   [&] { release_held_process(g, held); });
    if (!proven) {
        release_held_process(g, held);
        return false;
    }
    pidfd = held;
    return true;
}

py::object held_launched_process(const loom::Scope& g, py::handle pid, const ProcessProof& proof) {
    py::object pidfd;
    if (!hold_launched_process(g, pid, proof, pidfd)) {
        return py::make_tuple();
    }
    return py::make_tuple(pidfd, proof_value(proof));
}

void signal_held_process(const loom::Scope& g, py::handle pid, py::handle pidfd,
                         py::handle signum) {
    if (pidfd.is_none()) {
        g.import_from("os", "kill")(pid, signum);
    } else {
        g.import_from("signal", "pidfd_send_signal")(pidfd, signum);
    }
}

void release_held_process(const loom::Scope& g, py::handle pidfd) {
    if (!pidfd.is_none()) {
        g.import_from("os", "close")(pidfd);
    }
}

loom::Coro end_held_process(loom::Scope g, py::object pid, py::object held) {
    loom::Local pidfd = held[py::int_(0)];
    if (pidfd.is_none()) {
        loom::Local proof = held[py::int_(1)];
        co_await terminate_by_number(g, pid, proof);
        co_return py::none();
    }
    loom::Outcome ended = co_await loom::try_await(terminate(g, pidfd)).on_interruption([&] {
        release_held_process(g, pidfd);
    });
    release_held_process(g, pidfd);
    if (ended.failed()) {
        ended.reraise();
    }
    co_return py::none();
}

}  // namespace ignite
