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

// A flag named for a secret: a word of its name is (or ends in) password, passphrase, secret,
// token or key, or is pwd, pass or credentials, or its name ends in auth or authorization.
// Group 1 is the flag, group 2 its "=value" when it has one.
constexpr const char* kSecretFlag =
    R"((?is)(--?(?:[a-z0-9]+[-_])*(?:(?:[a-z0-9]*(?:password|passwd|passphrase|secret|token|key))"
    R"(|credentials?|pwd|pass)(?:[-_][a-z0-9]+)*|auth(?:orization)?))(=.*)?)";
// The password of user information, with or without a scheme ("scheme://user:pw@host",
// "--flag=user:pw@host"), up to the last "@" of the authority as a URL parser reads it; a
// password holding "/" reaches to the "@" after it. "host:port/path@x" has none.
constexpr const char* kUserPassword =
    R"((?P<lead>(?:://|^|(?<=[=\s,;]))[^:/@\s=,;]*:)(?!//)(?!\d*/))"
    R"([^@\s?#]*(?:@[^@/\s?#]*(?=@))*@)";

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
    py::object secret_flag = g.import_from("re", "fullmatch");
    py::object substitute = g.import_from("re", "sub");
    py::str masked("***");
    py::list shown;
    bool value_follows = false;  // the previous item was a secret flag without "=value"
    for (py::handle argument : arguments) {
        py::object item = py::reinterpret_borrow<py::object>(argument);
        bool is_text = loom::is_str(item);
        if (value_follows && !(is_text && loom::truthy(item.attr("startswith")("--")))) {
            shown.append(masked);
            value_follows = false;
            continue;
        }
        value_follows = false;
        if (!is_text) {
            shown.append(item);
            continue;
        }
        py::object flag = secret_flag(kSecretFlag, item);
        if (flag.is_none()) {
            shown.append(substitute(kUserPassword, R"(\g<lead>***@)", item));
        } else if (flag.attr("group")(2).is_none()) {
            shown.append(item);
            value_follows = true;
        } else {
            shown.append(py::str(flag.attr("group")(1)) + py::str("=***"));
        }
    }
    return shown;
}

}  // namespace ignite
