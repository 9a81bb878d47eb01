// Background tasks: kept until they end, their failures logged.
#include "loom/tasks.hpp"

#include <utility>

#include "loom/outcome.hpp"
#include "loom/values.hpp"

namespace loom {
namespace {
using namespace pybind11::literals;

// Done callback; `self` is (holder, logger).
PyObject* reap(PyObject* self, PyObject* task_ptr) {
    try {
        py::handle holder = PyTuple_GET_ITEM(self, 0);
        py::handle logger = PyTuple_GET_ITEM(self, 1);
        py::handle task = task_ptr;
        holder.attr("discard")(task);
        if (PyObject_IsTrue(py::object(task.attr("cancelled")()).ptr()) == 1) {
            Py_RETURN_NONE;
        }
        py::object error = task.attr("exception")();
        if (!error.is_none()) {
            logger.attr("error")("Background task %r failed", task, "exc_info"_a = error);
        }
        Py_RETURN_NONE;
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// Cancels what still runs. A task told to cancel already (by a cancelled gather) is left to wind
// down: cancelling it again would interrupt its clean-up.
void cancel_unfinished(const py::list& tasks) {
    for (py::handle task : tasks) {
        if (truthy(task.attr("done")())) {
            continue;
        }
        py::object cancelling = py::getattr(task, "cancelling", py::none());
        if (!cancelling.is_none() && truthy(cancelling())) {
            continue;
        }
        task.attr("cancel")();
    }
}

PyMethodDef reap_def = {"_reap_background_task", reap, METH_O, nullptr};

// Done callback of a gather nobody awaits any more: its error is taken, so asyncio does not
// report it as never retrieved.
PyObject* retrieve(PyObject* /*self*/, PyObject* future_ptr) {
    try {
        py::handle future = future_ptr;
        if (!truthy(future.attr("cancelled")())) {
            future.attr("exception")();
        }
        Py_RETURN_NONE;
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyMethodDef retrieve_def = {"_retrieve_gather_error", retrieve, METH_O, nullptr};

void close_unstarted(const py::object& awaitable) {
    if (PyCoro_CheckExact(awaitable.ptr()) || py::hasattr(awaitable, "close")) {
        awaitable.attr("close")();
    }
}

}  // namespace

py::object spawn(const Scope& g, py::object awaitable) {
    Outcome made = try_call([&] {
        py::object asyncio = g["asyncio"];
        py::object loop = asyncio.attr("get_running_loop")();
        return asyncio.attr("ensure_future")(awaitable, "loop"_a = loop);
    });
    if (made.failed()) {
        close_unstarted(awaitable);
        made.reraise();
    }
    py::object task = made.value();
    py::object holder = g["_background_tasks"];
    holder.attr("add")(task);
    py::object context = py::make_tuple(holder, g["logger"]);
    py::object callback =
        py::reinterpret_steal<py::object>(PyCFunction_New(&reap_def, context.ptr()));
    if (!callback) {
        throw py::error_already_set();
    }
    task.attr("add_done_callback")(callback);
    return task;
}

py::object spawn(const Scope& g, Coro body, const char* name) {
    return spawn(g, std::move(body).into_python(name, name));
}

namespace {

// The tasks, their gather and the error are parameters or Locals: the garbage collector sees
// them while the frame awaits.
Coro await_all(Scope g, py::list tasks, py::object gathering) {
    Outcome gathered;
    Local<> interrupted;
    bool closing = false;
    try {
        gathered = co_await try_await(gathering);
    } catch (py::error_already_set& e) {
        // Cancelled (gather has cancelled the tasks, but not waited for them) or closed.
        closing = e.matches(PyExc_GeneratorExit);
        interrupted = detail::exception_in_flight();
    }
    if (!interrupted && !gathered.failed()) {
        co_return gathered.value();
    }
    cancel_unfinished(tasks);
    if (closing) {
        // A frame being closed may not await: the tasks end on their own after it.
        py::object retrieve_error =
            py::reinterpret_steal<py::object>(PyCFunction_New(&retrieve_def, nullptr));
        if (!retrieve_error) {
            throw py::error_already_set();
        }
        gathering.attr("add_done_callback")(retrieve_error);
    } else {
        co_await call_method(g["asyncio"], "gather", *tasks, "return_exceptions"_a = true);
    }
    if (interrupted) {
        detail::raise(std::move(interrupted));
    }
    gathered.reraise();
}

}  // namespace

Coro gather_or_cancel(Scope g, py::list awaitables) {
    // The caller's argument lives until its co_await statement ends: keep nothing in it.
    py::list given = std::move(awaitables);
    py::object asyncio = g["asyncio"];
    py::list tasks;
    for (py::handle awaitable : given) {
        tasks.append(asyncio.attr("ensure_future")(awaitable));
    }
    py::object gathering = asyncio.attr("gather")(*tasks);
    return await_all(std::move(g), std::move(tasks), std::move(gathering));
}

}  // namespace loom
