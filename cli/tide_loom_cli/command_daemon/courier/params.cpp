// The client's parsed parameters out of a forwarded command's request, with the types the
// handlers need and two fixed parameter errors.
#include "../daemon_request.hpp"
#include "courier.hpp"

namespace courier {
namespace {

// For example, the prefix "Missing parsed command parameter: ", the key "api_key" and the suffix
// "." give "Missing parsed command parameter: api_key.".
py::str text_of(const char* prefix, const py::object& key, const char* suffix = "") {
    return py::str(py::str(prefix) + loom::format_default(key) + py::str(suffix));
}

// Registered so that the other helpers call it through the module scope rather than directly.
py::object command_params(loom::Scope g, py::object params) {
    return daemon_request::command_params(g, params);
}
LOOM_DEF("_command_params", command_params, .params = {loom::arg("params").ann("dict")},
         .returns = "dict");

// For example, with {"name": 5} it returns "5"; with {"name": ""} it returns None, or "" when
// allow_empty is set; a missing key and a None value both give None.
py::object command_str(loom::Scope g, py::object params, py::object key, py::object allow_empty) {
    py::object values = g["_command_params"](params);
    if (!loom::contains(values, key)) {
        return py::none();
    }
    py::object value = values.attr("get")(key);
    if (value.is_none()) {
        return py::none();
    }
    py::str text = loom::to_str(value);
    // Only empty text can reach the truth test on allow_empty, since any non-empty text passes the
    // first test.
    if (loom::truthy(text) || loom::truthy(allow_empty)) {
        return text;
    }
    return py::none();
}
LOOM_DEF("_command_str", command_str,
         .params = {loom::arg("params").ann("dict"), loom::arg("key").ann("str"),
                    loom::kw("allow_empty", py::bool_(false)).ann("bool")},
         .returns = "str | None");

// For example, {"page": "3"} gives 3; a missing key or a None value gives None.
py::object command_int(loom::Scope g, py::object params, py::object key) {
    py::object values = g["_command_params"](params);
    if (!loom::contains(values, key) || values.attr("get")(key).is_none()) {
        return py::none();
    }
    py::object value = values[key];
    // The guard catches what the conversion raises, so its type decides how the failure is
    // reported.
    loom::Outcome converted = loom::try_call([&] { return loom::to_int(value); });
    if (converted.failed_with(PyExc_TypeError) || converted.failed_with(PyExc_ValueError)) {
        auto handling = converted.handling();
        // For example, {"page": "abc"} raises ValueError("Invalid value for page: abc"), with the
        // conversion's error not chained.
        loom::raise_from_none(g["ValueError"](py::str(
            text_of("Invalid value for ", key) + py::str(": ") + loom::format_default(value))));
    }
    // Any failure that is neither a TypeError nor a ValueError passes on unchanged.
    if (converted.failed()) {
        converted.reraise();
    }
    return converted.value();
}
LOOM_DEF("_command_int", command_int,
         .params = {loom::arg("params").ann("dict"), loom::arg("key").ann("str")},
         .returns = "int | None");

// Rejects only None: an int 0 passes, and empty text never arrives because _command_str already
// turns it into None.
py::object required(const loom::Scope& g, const py::object& value, const py::object& key) {
    if (value.is_none()) {
        loom::raise(g["ValueError"](text_of("Missing parsed command parameter: ", key, ".")));
    }
    return value;
}

py::object required_command_str(loom::Scope g, py::object params, py::object key) {
    return required(g, g["_command_str"](params, key), key);
}
LOOM_DEF("_required_command_str", required_command_str,
         .params = {loom::arg("params").ann("dict"), loom::arg("key").ann("str")},
         .returns = "str");

py::object required_command_int(loom::Scope g, py::object params, py::object key) {
    return required(g, g["_command_int"](params, key), key);
}
LOOM_DEF("_required_command_int", required_command_int,
         .params = {loom::arg("params").ann("dict"), loom::arg("key").ann("str")},
         .returns = "int");

// Keeps None as None instead of turning it into the text "None"; any other value becomes its str.
py::object none_or_str(py::object value) {
    if (value.is_none()) {
        return py::none();
    }
    return loom::to_str(value);
}
LOOM_DEF("_none_or_str", none_or_str, .params = {loom::arg("value").ann("object")},
         .returns = "str | None");

}  // namespace
}  // namespace courier
