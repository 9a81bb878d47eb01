// Cookie input read within bounds: see cookie_input.hpp.
#include "profile_input/cookie_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace fleet {
namespace {

// A cookie export of thousands of cookies stays far below these.
constexpr Py_ssize_t kMaxCookieInputBytes = 16 * 1024 * 1024;
constexpr const char* kMaxCookieInputSize = "16 MiB";
constexpr int kMaxCookieNesting = 32;

// Whether the JSON text opens more than `limit` arrays and objects inside each other; brackets
// within strings do not count. Only counts, so no decoder recursion is spent on hostile text.
bool nests_deeper_than(const py::str& text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char32_t c : loom::chars(text)) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// At most one byte over the bound, so an endless device is never read to its end.
py::object bounded_read(const loom::Scope& g, const py::object& fd) {
    py::object read = g.import_from("os", "read");
    py::list chunks;
    Py_ssize_t total = 0;
    while (total <= kMaxCookieInputBytes) {
        py::object chunk = read(fd, kMaxCookieInputBytes + 1 - total);
        Py_ssize_t size = static_cast<Py_ssize_t>(py::len(chunk));
        if (size == 0) {
            break;
        }
        chunks.append(chunk);
        total += size;
    }
    return py::bytes().attr("join")(chunks);
}

py::object file_bytes(const loom::Scope& g, const py::object& cookie_path) {
    // Non-blocking, so a FIFO is refused below instead of waiting for a writer.
    py::object fd = g.import_from("os", "open")(cookie_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return loom::try_finally(
        [&] {
            auto mode = g.import_from("os", "fstat")(fd).attr("st_mode").cast<unsigned long>();
            if (!S_ISREG(mode)) {
                invalid_param(g, py::str("Cookie file {} is not a regular file. Give the path "
                                         "of a JSON file, or the JSON itself.")
                                     .format(cookie_path));
            }
            return bounded_read(g, fd);
        },
        [&] { g.import_from("os", "close")(fd); });
}

}  // namespace

void require_cookie_path_text(const loom::Scope& g, const py::object& text) {
    if (loom::truthy(text.attr("__contains__")(py::str("\0", 1)))) {
        invalid_param(g, py::str("Cookie file path must not contain a NUL character."));
    }
}

py::object read_cookie_file(const loom::Scope& g, const py::object& cookie_path) {
    py::object data = file_bytes(g, cookie_path);
    if (py::len(data) > static_cast<std::size_t>(kMaxCookieInputBytes)) {
        invalid_param(g, py::str("Cookie file {} is larger than the {} allowed for cookie input.")
                             .format(cookie_path, kMaxCookieInputSize));
    }
    loom::Outcome decoded = loom::try_call([&] { return data.attr("decode")("utf-8"); });
    decoded.reraise_unless(g["UnicodeDecodeError"]);
    if (decoded.failed()) {
        auto handling = decoded.handling();
        invalid_param(g,
                      py::str("Cookie file {} is not UTF-8 text ({}).")
                          .format(cookie_path, decoded.message()),
                      decoded.error());
    }
    return decoded.value();
}

void require_cookie_json_bounds(const loom::Scope& g, const py::object& text) {
    if (!loom::is_str(text)) {
        return;
    }
    if (loom::text_length(text) > kMaxCookieInputBytes) {
        invalid_param(g, py::str("Cookie JSON is larger than the {} allowed for cookie input.")
                             .format(kMaxCookieInputSize));
    }
    if (nests_deeper_than(py::reinterpret_borrow<py::str>(text), kMaxCookieNesting)) {
        invalid_param(g, py::str("Cookie JSON nests arrays and objects more than {} levels "
                                 "deep; cookies need only a few levels.")
                             .format(kMaxCookieNesting));
    }
}

}  // namespace fleet
