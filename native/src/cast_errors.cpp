// A Python value of the wrong type or range for a C++ conversion (`x.cast<long>()`) raises what
// Python raises converting it to that C type: TypeError naming the type it expected
// ("'str' object cannot be interpreted as an integer"), OverflowError for an int out of range.
// pybind11 would raise RuntimeError with its own text. Registered once per extension module
// (each has its own toolkit).
#include "cast_errors.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace loom::detail {
namespace {

namespace py = pybind11;

bool translating = false;

constexpr std::array<std::string_view, 11> integer_types = {
    "char",         "signed char", "unsigned char", "short",     "unsigned short",     "int",
    "unsigned int", "long",        "unsigned long", "long long", "unsigned long long",
};
constexpr std::array<std::string_view, 3> real_types = {"float", "double", "long double"};

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
    for (std::string_view candidate : names) {
        if (candidate == name) {
            return true;
        }
    }
    return false;
}

// The text between `open` and `close` after `open` in `text`; empty when absent.
std::string_view between(std::string_view text, std::string_view open, std::string_view close) {
    std::size_t start = text.find(open);
    if (start == std::string_view::npos) {
        return {};
    }
    start += open.size();
    std::size_t end = text.find(close, start);
    return end == std::string_view::npos ? std::string_view() : text.substr(start, end - start);
}

// "Unable to cast Python instance of type <class 'mod.Name'> to C++ type 'long'": the Python
// type's name as its objects' messages show it, and the C++ type.
void set_python_error(std::string_view text) {
    std::string_view python_type = between(text, "of type <class '", "'>");
    std::string_view cxx_type = between(text, "to C++ type '", "'");
    if (python_type.empty() || cxx_type.empty()) {
        PyErr_SetString(PyExc_TypeError, std::string(text).c_str());
        return;
    }
    std::size_t dot = python_type.rfind('.');
    std::string shown(dot == std::string_view::npos ? python_type : python_type.substr(dot + 1));
    std::string cxx(cxx_type);
    if (one_of(cxx_type, integer_types)) {
        if (shown == "int" || shown == "bool") {
            PyErr_Format(PyExc_OverflowError, "Python int too large to convert to C %s",
                         cxx.c_str());
        } else {
            PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer",
                         shown.c_str());
        }
    } else if (one_of(cxx_type, real_types)) {
        PyErr_Format(PyExc_TypeError, "must be real number, not %s", shown.c_str());
    } else if (cxx_type == "bool") {
        PyErr_Format(PyExc_TypeError, "a bool is required (got type %s)", shown.c_str());
    } else if (cxx_type.find("basic_string") != std::string_view::npos ||
               cxx_type == "char const*") {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", shown.c_str());
    } else {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to C++ type '%s'",
                     shown.c_str(), cxx.c_str());
    }
}

}  // namespace

void translate_cast_errors() {
    if (std::exchange(translating, true)) {
        return;
    }
    py::register_local_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) {
                std::rethrow_exception(raised);
            }
        } catch (const py::cast_error& e) {
            set_python_error(e.what());
        }
    });
}

}  // namespace loom::detail
