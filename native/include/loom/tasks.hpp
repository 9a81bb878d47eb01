// Background tasks the module must keep alive until they finish (asyncio holds only weak
// references to tasks):
//
//     loom::keep_until_done(g["_background"], loop.attr("create_task")(close_session(...)));
#pragma once

#include <pybind11/pybind11.h>

namespace loom {
namespace py = pybind11;

// holder.add(task); task.add_done_callback(holder.discard)
void keep_until_done(py::handle holder, py::handle task);

}  // namespace loom
