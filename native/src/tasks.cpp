// Strong references to background tasks until they finish.
#include <pybind11/pybind11.h>

#include "loom/tasks.hpp"

namespace loom {

void keep_until_done(py::handle holder, py::handle task) {
    holder.attr("add")(task);
    task.attr("add_done_callback")(holder.attr("discard"));
}

}  // namespace loom
