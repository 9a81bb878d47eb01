// Handing a loom::Gen's frame over to the Python generator object that drives it.
#include "loom/generator.hpp"

#include <stdexcept>
#include <utility>

namespace loom {

py::object Gen::into_python(py::str name, py::str qualname, py::handle origin) && {
    if (!handle_) {
        throw std::logic_error("loom::Gen: the frame was already handed over");
    }
    py::object wrapped =
        detail::wrap_frame(detail::FrameKind::generator, handle_, &handle_.promise(),
                           std::move(name), std::move(qualname), origin);
    handle_ = {};
    return wrapped;
}

}  // namespace loom
