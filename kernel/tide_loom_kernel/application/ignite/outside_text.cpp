// Names and text from outside the kernel, checked and cut in one place.
#include "outside_text.hpp"

#include <cstddef>

namespace ignite {
namespace {

constexpr std::size_t kMaxNameBytes = 200;
constexpr Py_ssize_t kMaxShownCharacters = 2000;

// Unicode's control characters (C0, DEL and C1): a newline in a name would start a forged line
// in the trace.
bool is_control(Py_UCS4 c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

// Surrogates have no UTF-8 form, so a name holding one cannot name a file.
bool is_surrogate(Py_UCS4 c) {
    return c >= 0xd800 && c < 0xe000;
}

std::size_t utf8_length(Py_UCS4 c) {
    if (c < 0x80) {
        return 1;
    }
    if (c < 0x800) {
        return 2;
    }
    return c < 0x10000 ? 3 : 4;
}

// A flag's value after "=" when its name speaks of a secret; a URL's password up to its "@".
constexpr const char* kSecretFlag = R"((?i)(--[^=\s]*(?:password|passwd|token|secret)[^=\s]*=)\S*)";
constexpr const char* kUrlPassword = R"((://[^:/@\s]*:)[^@/\s]*@)";

}  // namespace

bool is_plain_name(py::handle value) {
    if (!loom::is_str(value)) {
        return false;
    }
    Py_ssize_t length = loom::text_length(value);
    bool only_dots = true;
    std::size_t bytes = 0;
    for (char32_t c : loom::chars(value)) {
        if (c == '/' || c == '\\' || is_control(c) || is_surrogate(c)) {
            return false;
        }
        only_dots = only_dots && c == '.';
        bytes += utf8_length(c);
        if (bytes > kMaxNameBytes) {
            return false;
        }
    }
    return !(only_dots && length <= 2);
}

py::object cut_long_text(py::handle text) {
    py::object value = py::reinterpret_borrow<py::object>(text);
    if (!loom::is_str(text) || loom::text_length(text) <= kMaxShownCharacters) {
        return value;
    }
    Py_ssize_t cut = loom::text_length(text) - kMaxShownCharacters;
    py::object shown = value[py::slice(0, kMaxShownCharacters, 1)];
    return shown + py::str("\u2026 [cut {} characters]").format(cut);
}

py::list redact_arguments(const loom::Scope& g, py::handle arguments) {
    py::object substitute = g.import_from("re", "sub");
    py::str masked_flag(R"(\1***)");
    py::str masked_password(R"(\1***@)");
    py::list shown;
    for (py::handle argument : arguments) {
        py::object text = substitute(kSecretFlag, masked_flag, py::str(argument));
        shown.append(substitute(kUrlPassword, masked_password, text));
    }
    return shown;
}

}  // namespace ignite
