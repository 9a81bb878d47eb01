// Python value semantics by calling Python, never by re-implementing it.
//
//     if (loom::truthy(options)) ...
//     py::str text = loom::format_default(value);  // f"{value}"
//     py::object n = loom::round(ratio);           // half to even, like round()
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <utility>

#include "loom/local.hpp"

namespace loom {
namespace py = pybind11;

// bool(value); an exception from __bool__/__len__ propagates.
bool truthy(py::handle value);
// format(value, ""), the form an f-string gives.
py::str format_default(py::handle value);
// str(value): a str unchanged, a str subclass as a plain str, anything else its __str__
py::str to_str(py::handle value);
// list(value): always a new list (py::list(x) would share a list it is given)
py::list to_list(py::handle value);
// int(value)
py::object to_int(py::handle value);
// round(value) and round(value, ndigits)
py::object round(py::handle value);
py::object round(py::handle value, py::handle ndigits);
// value.lower()
py::str lower(py::handle text);
// `item in container`, also for containers without __contains__ (dict views, iterables).
bool contains(py::handle container, py::handle item);
// repr(value)
py::str repr(py::handle value);
// set(value): always a new set
py::set to_set(py::handle value);

// isinstance(value, T), subclasses included, as Python tests it. A bool is an int, as in Python:
// `isinstance(x, int) and not isinstance(x, bool)` is `loom::is_int(x) && !loom::is_bool(x)`.
inline bool is_str(py::handle value) {
    return PyUnicode_Check(value.ptr());
}
inline bool is_int(py::handle value) {
    return PyLong_Check(value.ptr());
}
inline bool is_bool(py::handle value) {
    return PyBool_Check(value.ptr());
}
inline bool is_dict(py::handle value) {
    return PyDict_Check(value.ptr());
}
inline bool is_list(py::handle value) {
    return PyList_Check(value.ptr());
}
// `isinstance(value, str) and value`: a text with at least one character.
bool is_nonempty_text(py::handle value);

// len(text) of a str, and its characters one by one (code points), without copying it:
//     for (char32_t c : loom::chars(name)) { if (c == '/') return false; }
// Both raise TypeError for anything but a str. The characters hold the str they read, so one
// nothing else holds (an attribute read in the loop's head) lives while they are read; an
// iterator of characters made in the expression would outlive them, and does not compile.
Py_ssize_t text_length(py::handle text);

class Chars {
  public:
    class iterator {
      public:
        iterator(int kind, const void* data, Py_ssize_t at) noexcept
            : kind_(kind), data_(data), at_(at) {}
        char32_t operator*() const noexcept { return PyUnicode_READ(kind_, data_, at_); }
        iterator& operator++() noexcept {
            ++at_;
            return *this;
        }
        bool operator==(const iterator& other) const noexcept { return at_ == other.at_; }

      private:
        int kind_;
        const void* data_;
        Py_ssize_t at_;
    };

    explicit Chars(py::handle text);
    iterator begin() const& noexcept { return {kind_, data_, 0}; }
    iterator end() const& noexcept { return {kind_, data_, length_}; }
    template <class Refused = void>
    iterator begin() const&& noexcept {
        static_assert(sizeof(Refused*) == 0,  // false, checked only where it is called
                      "an iterator of loom::chars(...) made in this expression reads the str "
                      "they hold after they are gone: loop over them (for (char32_t c : "
                      "loom::chars(text))), or name them first (loom::Chars text = ...;)");
        return {kind_, data_, 0};
    }
    template <class Refused = void>
    iterator end() const&& noexcept {
        static_assert(sizeof(Refused*) == 0,  // false, checked only where it is called
                      "an iterator of loom::chars(...) made in this expression reads the str "
                      "they hold after they are gone: loop over them, or name them first");
        return {kind_, data_, length_};
    }
    Py_ssize_t size() const noexcept { return length_; }

  private:
    py::object text_;
    int kind_;
    const void* data_;
    Py_ssize_t length_;
};
inline Chars chars(py::handle text) {
    return Chars(text);
}

namespace detail {
void unpack_into(py::handle value, py::object* out, std::size_t count);

template <std::size_t N, std::size_t... I>
std::array<Local<>, N> as_locals(std::array<py::object, N>& items, std::index_sequence<I...>) {
    return {Local<>(std::move(items[I]))...};
}
}  // namespace detail
// `a, b = value`, with Python's errors for the wrong number of items:
//     auto [ok, missing] = loom::unpack<2>(verify(kernel_dir));
// The items are Locals: bindings kept across a co_await are seen by the garbage collector.
template <std::size_t N>
std::array<Local<>, N> unpack(py::handle value) {
    std::array<py::object, N> items;
    detail::unpack_into(value, items.data(), N);
    return detail::as_locals(items, std::make_index_sequence<N>{});
}

}  // namespace loom
