// Browser ids become path components: only a plain name may.
#include "fleet.hpp"

namespace fleet {
namespace {

// What one file name can hold on the file systems we run on.
constexpr Py_ssize_t kMaxNameBytes = 255;

// C0, DEL and C1: a line break in a file name, or in a log line naming it, forges another line.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

}  // namespace

bool is_plain_browser_id(py::handle browser_id) {
    py::str text = loom::to_str(browser_id);
    if (!loom::truthy(text) || text.equal(py::str(".")) || text.equal(py::str(".."))) {
        return false;
    }
    for (char32_t c : loom::chars(text)) {
        if (c == '/' || c == '\\' || c == 0 || is_control(c)) {
            return false;
        }
    }
    py::object encoded = text.attr("encode")("utf-8", "surrogatepass");
    return py::len(encoded) <= static_cast<std::size_t>(kMaxNameBytes);
}

}  // namespace fleet
