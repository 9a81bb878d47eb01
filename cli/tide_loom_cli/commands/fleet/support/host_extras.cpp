// What our host offers beyond the documented host calls, looked up where a command needs it.
#include "support/host_extras.hpp"

namespace fleet {

ImportMarks import_marks_of(const loom::Scope& g, const py::object& registry) {
    return {g.attr_or(registry, "finish_import", py::none()),
            g.attr_or(registry, "claim_interrupted_imports", py::none()),
            g.attr_or(registry, "claim_interrupted_import", py::none()),
            g.attr_or(registry, "release_claim", py::none())};
}

CreateIntents create_intents_of(const loom::Scope& g, const py::object& registry) {
    return {g.attr_or(registry, "begin_create", py::none()),
            g.attr_or(registry, "abandon_create", py::none()),
            g.attr_or(registry, "claim_interrupted_creates", py::none()),
            g.attr_or(registry, "release_claim", py::none()),
            g.attr_or(registry, "create_window", py::none()),
            g.attr_or(registry, "note_create_found", py::none())};
}

namespace {

const char* const kLiveness = "tide_loom_cli.browser_liveness";

py::object lock_or_none(const loom::Scope& g, const py::object& acquire,
                        const py::object& browser_id) {
    if (acquire.is_none()) {
        return g.import_from("contextlib", "nullcontext")();
    }
    return acquire(browser_id);
}

}  // namespace

void require_ops_locks(const loom::Scope& g) {
    py::object check = g.host_extra(kLiveness, "require_ops_locks");
    if (!check.is_none()) {
        check();
    }
}

py::object ops_lock(const loom::Scope& g, const py::object& browser_id) {
    return lock_or_none(g, g.host_extra(kLiveness, "acquire_ops_lock"), browser_id);
}

py::object ops_lock_refusing_busy(const loom::Scope& g, const py::object& browser_id,
                                  BriefHolds brief_holds) {
    // An id that is no plain name names no lock file, nor any file an import could write.
    if (!is_plain_browser_id(browser_id)) {
        return lock_or_none(g, py::none(), browser_id);
    }
    // A sweep holds the lock for a moment: our host can wait that long for it.
    py::object acquire = brief_holds == BriefHolds::wait_out
                             ? g.host_extra(kLiveness, "acquire_ops_lock_past_brief_holds")
                             : py::object(py::none());
    if (acquire.is_none()) {
        acquire = g.host_extra(kLiveness, "acquire_ops_lock_now");
    }
    if (!acquire.is_none()) {
        // A delete is the one command that takes the lock so; a command refused meanwhile
        // (another delete) is told so.
        return acquire(browser_id, "doing"_a = "deleting it");
    }
    return lock_or_none(g, g.host_extra(kLiveness, "acquire_ops_lock"), browser_id);
}

bool remove_profile_through_host(const loom::Scope& g, const py::object& browser_id,
                                 const py::object& type) {
    py::object remove = g.host_extra("tide_loom_cli.profile.removal", "remove_browser_profile");
    if (remove.is_none()) {
        return false;
    }
    remove(browser_id, type);
    return true;
}

py::object create_unfinished_of(const loom::Scope& g, const py::object& registry) {
    return g.attr_or(registry, "create_unfinished", py::none());
}

py::object single_browser_read_of(const loom::Scope& g, const py::object& km) {
    return g.attr_or(km, "get_browser", py::none());
}

void forget_session_rows(const loom::Scope& g, const py::object& browser_id) {
    py::object forget =
        g.host_extra("tide_loom_cli.command_daemon.session.registry", "forget_browser_opens");
    if (!forget.is_none()) {
        forget(browser_id);
    }
}

}  // namespace fleet
