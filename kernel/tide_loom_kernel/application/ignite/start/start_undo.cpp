// Undoing what a failed or interrupted start acquired: no process of it may be left running,
// and nothing it registered or wrote may describe a browser that is not there.
#include "start/start_steps.hpp"

namespace ignite {
namespace {

// The listener's resource is [client, runtime id]; a client taken off it is closed already.
loom::Coro close_listener(loom::Scope g, py::object listener) {
    auto [client, runtime_browser_id] = loom::unpack<2>(listener);
    if (client.is_none()) {
        co_return py::none();
    }
    listener[py::int_(0)] = py::none();
    loom::Outcome closed = co_await loom::try_await([&] { return client.attr("close")(); });
    if (closed.failed()) {
        log_undo_failure(g, closed, "IPC listener close", runtime_browser_id);
    }
    co_return py::none();
}

// (pool, runtime id): the start holds the browser's lock, so every client registered under its
// runtime id is this start's.
bool leave_pool(const loom::Scope& g, const py::object& registration) {
    auto [pool, runtime_browser_id] = loom::unpack<2>(registration);
    loom::Outcome left = loom::try_call([&] { pool.attr("remove_all")(runtime_browser_id); });
    if (left.failed()) {
        log_undo_failure(g, left, "IPC pool removal", runtime_browser_id);
    }
    return false;
}

// (service, runtime id, record): the RUNNING entry goes only while it holds this record.
bool forget_record(const loom::Scope& g, const py::object& written) {
    auto [self, runtime_browser_id, record] = loom::unpack<3>(written);
    loom::Outcome forgotten = loom::try_call([&] {
        py::object runtimes = self.attr("_runtimes");
        py::object entry = runtimes.attr("get")(runtime_browser_id);
        if (loom::is_dict(entry) && entry.attr("get")("record").is(record)) {
            runtimes.attr("pop")(runtime_browser_id, py::none());
        }
        delete_own_record(g, self, runtime_browser_id, g.attr(record, "runtime_nonce"));
    });
    if (forgotten.failed()) {
        log_undo_failure(g, forgotten, "runtime record removal", runtime_browser_id);
    }
    return false;
}

}  // namespace

void delete_own_record(const loom::Scope& g, const py::object& self,
                       const py::object& runtime_browser_id, const py::object& nonce) {
    py::object store = self.attr("_runtime_store");
    py::object stored = store.attr("read")(runtime_browser_id);
    if (!stored.is_none() && g.attr(stored, "runtime_nonce").equal(nonce)) {
        store.attr("delete")(runtime_browser_id);
    }
}

const loom::CleanupStack::Undo kCloseListener{.then = close_listener};
const loom::CleanupStack::Undo kLeavePool{.at_once = leave_pool};
const loom::CleanupStack::Undo kForgetRecord{.at_once = forget_record};

py::object launched(const StartState& f, py::handle thing) {
    return py::make_tuple(thing, f.runtime_browser_id);
}

py::object listener_resource(const StartState& f) {
    py::list listener;
    listener.append(f.browser_ipc_client);
    listener.append(f.runtime_browser_id);
    return listener;
}

py::object take_listener(const StartState& f) {
    py::object client = f.listener[py::int_(0)];
    f.listener[py::int_(0)] = py::none();
    return client;
}

py::object pool_registration(const StartState& f) {
    return py::make_tuple(f.self.attr("_ipc_pool"), f.runtime_browser_id);
}

py::object written_record(const StartState& f) {
    return py::make_tuple(f.self, f.runtime_browser_id, f.runtime_record);
}

}  // namespace ignite
