// Late-bound names, module state write-back and closure references for function bodies.
#include <Python.h>
#include <link.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cpython_private.h"
#include "loom/call.hpp"
#include "loom/errors.hpp"
#include "loom/imports.hpp"
#include "loom/outcome.hpp"
#include "loom/runtime.hpp"
#include "loom/scope.hpp"
#include "loom/values.hpp"

namespace loom {
namespace detail {

namespace {

ModuleState::RecentName& recent_slot(ModuleState* st, const char* text) {
    auto address = reinterpret_cast<std::uintptr_t>(text);
    return st->recent_names[(address ^ (address >> 8)) % st->recent_names.size()];
}

// The read-only segments of the image this code is linked into: where the module's string
// literals are.
struct ReadOnlySegments {
    std::uintptr_t inside = 0;                                      // an address of the image
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;  // [start, end)
};

int collect_read_only(dl_phdr_info* info, std::size_t, void* data) {
    auto* found = static_cast<ReadOnlySegments*>(data);
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> read_only;
    bool ours = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) & segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) {
            continue;
        }
        std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        std::uintptr_t end = start + segment.p_memsz;
        ours = ours || (found->inside >= start && found->inside < end);
        if ((segment.p_flags & PF_W) == 0) {
            read_only.emplace_back(start, end);
        }
    }
    if (!ours) {
        return 0;
    }
    found->ranges = std::move(read_only);
    return 1;
}

ReadOnlySegments read_only_segments() {
    ReadOnlySegments found;
    found.inside = reinterpret_cast<std::uintptr_t>(&collect_read_only);
    dl_iterate_phdr(collect_read_only, &found);
    return found;
}

// A string literal of the module stays as it is for as long as the module; other text (a
// std::string's buffer, a static buffer) may change or be freed and its address reused.
bool is_fixed_text(const char* text) {
    static const ReadOnlySegments segments = read_only_segments();
    auto address = reinterpret_cast<std::uintptr_t>(text);
    for (const auto& [start, end] : segments.ranges) {
        if (address >= start && address < end) {
            return true;
        }
    }
    return false;
}

// The dict's version: a new number, unique in the interpreter, on every change of the dict.
std::uint64_t version_of(PyObject* dict) {
    return loom_dict_version(dict);
}

// Borrowed; nullptr with an error set when the lookup failed.
PyObject* lookup_in(PyObject* globals, PyObject* builtins, PyObject* key, bool& in_builtins) {
    in_builtins = false;
    PyObject* value = PyDict_GetItemWithError(globals, key);
    if (value == nullptr && !PyErr_Occurred() && builtins != nullptr) {
        in_builtins = true;
        value = PyDict_GetItemWithError(builtins, key);
    }
    return value;
}

}  // namespace

namespace {

// The same answer as last time while neither dict it depends on has changed.
bool still_valid(const ModuleState::RecentName& recent, FunctionObject* f, const char* text) {
    return recent.text == text && recent.value != nullptr && recent.globals == f->globals &&
           recent.globals_version == version_of(f->globals) &&
           (recent.builtins == nullptr ||
            (recent.builtins == f->builtins && recent.builtins_version == version_of(f->builtins)));
}

// find_global past its answer kept from last time: out of line, so that the common case keeps
// no registers.
[[gnu::noinline]] PyObject* find_global_again(FunctionObject* f, const char* text,
                                              ModuleState::RecentName& recent) {
    PyObject* key = intern(f->state, text);
    bool in_builtins;
    if (recent.text != text) {  // text that is not fixed: no cache
        return lookup_in(f->globals, f->builtins, key, in_builtins);
    }
    PyObject* value = lookup_in(f->globals, f->builtins, key, in_builtins);
    if (value == nullptr) {
        recent.value = nullptr;
        return nullptr;
    }
    recent.globals = f->globals;
    recent.globals_version = version_of(f->globals);
    recent.builtins = in_builtins ? f->builtins : nullptr;
    recent.builtins_version = in_builtins ? version_of(f->builtins) : 0;
    recent.value = value;
    return value;
}

}  // namespace

PyObject* find_global(FunctionObject* f, const char* text) {
    ModuleState::RecentName& recent = recent_slot(f->state, text);
    if (still_valid(recent, f, text)) [[likely]] {
        return recent.value;
    }
    return find_global_again(f, text, recent);
}

namespace {

// intern past the names used lately: out of line, so that the common case keeps no registers.
[[gnu::noinline]] PyObject* intern_again(ModuleState* st, const char* text,
                                         ModuleState::RecentName& recent) {
    auto found = st->names.find(text);
    if (found != st->names.end()) {
        ModuleState::InternedName& entry = found->second;
        if (entry.fixed) {
            recent = {text, entry.name};
            return entry.name;
        }
        // Keyed by address: check the text too, in case the address now holds another string.
        const char* cached = PyUnicode_AsUTF8(entry.name);
        if (cached && std::strcmp(cached, text) == 0) {
            return entry.name;
        }
        if (!cached) {
            PyErr_Clear();
        }
    }
    PyObject* made = PyUnicode_InternFromString(text);
    if (!made) {
        throw py::error_already_set();
    }
    ModuleState::InternedName entry{made, is_fixed_text(text)};
    auto [it, inserted] = st->names.try_emplace(text, entry);
    if (!inserted) {
        Py_DECREF(it->second.name);
        it->second = entry;
    }
    if (entry.fixed) {
        recent = {text, made};
    }
    return made;
}

}  // namespace

PyObject* intern(ModuleState* st, const char* text) {
    ModuleState::RecentName& recent = recent_slot(st, text);
    if (recent.text == text) [[likely]] {
        return recent.name;
    }
    return intern_again(st, text, recent);
}

namespace {

// Attribute names of loom::call_method given as string literals, by the literal's address: an
// interned name is found in the type's method cache and the instance dict by identity, where a
// str made anew each time is hashed and compared all the way down the type's MRO. Owned; emptied
// when the interpreter ends, so a later one in the same process starts afresh. With the name, the
// value it last had in a module's dict, valid while that dict's version has not moved (as
// find_global keeps a global's).
struct CachedName {
    const char* text = nullptr;
    PyObject* name = nullptr;
    PyObject* dict = nullptr;
    std::uint64_t dict_version = 0;
    PyObject* value = nullptr;  // borrowed from dict
};
std::array<CachedName, 128> cached_names{};
enum class NameCache { unset, on, off };
NameCache name_cache = NameCache::unset;

void forget_cached_names() {
    cached_names = {};  // the interpreter is gone: nothing to release
    name_cache = NameCache::unset;
}

[[gnu::noinline]] PyObject* attr_name_again(const char* text, CachedName& slot) {
    if (name_cache == NameCache::unset) {
        name_cache = Py_AtExit(forget_cached_names) == 0 ? NameCache::on : NameCache::off;
    }
    if (name_cache == NameCache::off || !is_fixed_text(text)) {
        return PyUnicode_FromString(text);
    }
    PyObject* made = PyUnicode_InternFromString(text);
    if (made == nullptr) {
        return nullptr;
    }
    Py_XDECREF(std::exchange(slot.name, Py_NewRef(made)));
    slot = {text, slot.name};
    return made;
}

CachedName& name_slot(const char* text) {
    auto address = reinterpret_cast<std::uintptr_t>(text);
    return cached_names[(address ^ (address >> 7)) % cached_names.size()];
}

// A new reference.
PyObject* attr_name(const char* text, CachedName& slot) {
    if (slot.text == text) [[likely]] {
        return Py_NewRef(slot.name);
    }
    return attr_name_again(text, slot);
}

// method_of past the value kept from last time.
[[gnu::noinline]] PyObject* method_of_again(PyObject* owner, const char* text, CachedName& slot) {
    PyObject* name = attr_name(text, slot);
    if (name == nullptr) {
        return nullptr;
    }
    PyObject* found = nullptr;
    // A function of a module (`asyncio.sleep`) is read from the module's dict, as the
    // interpreter's own attribute load of a module does: the module type and object define only
    // dunder names, so for any other name the dict is where getattr finds it too. A name the dict
    // lacks takes getattr (the module's __getattr__, its error).
    if (PyModule_CheckExact(owner) && text[0] != '_') {
        PyObject* dict = PyModule_GetDict(owner);
        found = PyDict_GetItemWithError(dict, name);
        if (found != nullptr && slot.text == text) {
            slot.dict = dict;
            slot.dict_version = loom_dict_version(dict);
            slot.value = found;
        }
        Py_XINCREF(found);
    }
    if (found == nullptr && !PyErr_Occurred()) {
        found = PyObject_GetAttr(owner, name);
    }
    Py_DECREF(name);
    return found;
}

}  // namespace

PyObject* method_of(PyObject* owner, const char* text) {
    CachedName& slot = name_slot(text);
    if (slot.text == text && slot.value != nullptr && PyModule_CheckExact(owner)) {
        // What PyModule_GetDict answers, read where the type says its instances keep it (no
        // call in the common case).
        PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(owner) +
                                                       PyModule_Type.tp_dictoffset);
        if (dict == slot.dict && loom_dict_version(dict) == slot.dict_version) [[likely]] {
            return Py_NewRef(slot.value);
        }
    }
    return method_of_again(owner, text, slot);
}

vectorcallfunc python_function_entry = nullptr;
vectorcallfunc bound_method_entry = nullptr;

void learn_checked_entries() noexcept {
    if (bound_method_entry != nullptr) {
        return;
    }
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty("<loom>", "entry", 0));
    PyObject* globals = PyDict_New();
    PyObject* function = code && globals ? PyFunction_New(code, globals) : nullptr;
    PyObject* method = function ? PyMethod_New(function, Py_None) : nullptr;
    if (method != nullptr) {
        python_function_entry = PyVectorcall_Function(function);
        bound_method_entry = PyVectorcall_Function(method);
    } else {
        PyErr_Clear();  // every call is checked, as before
    }
    Py_XDECREF(method);
    Py_XDECREF(function);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

PyObject* disagreeing_result(PyObject* callable, PyObject* result) noexcept {
    if (result == nullptr) {
        PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", callable);
        return nullptr;
    }
    Py_DECREF(result);
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_SystemError, "%R returned a result with an exception set", callable);
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, Py_NewRef(cause));
    PyException_SetContext(raised, cause);
    PyErr_SetRaisedException(raised);
    return nullptr;
}

}  // namespace detail

namespace {

[[noreturn, gnu::cold]] void used_after_clear() {
    throw std::runtime_error("loom scope used after its function was cleared");
}

inline detail::FunctionObject* running(PyObject* fn) {
    auto* f = detail::as_function(fn);
    if (!f || !f->globals) [[unlikely]] {
        used_after_clear();
    }
    return f;
}

// `value` as the lookup of `key` found it: NameError when missing, as Python raises it.
py::object found_or_raise(PyObject* value, PyObject* key) {
    if (value) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    py::object message =
        py::reinterpret_steal<py::object>(PyUnicode_FromFormat("name '%S' is not defined", key));
    if (!message) {
        throw py::error_already_set();
    }
    raise(py::handle(PyExc_NameError)(message, py::arg("name") = py::handle(key)));
}

}  // namespace

PyObject* Scope::checked() const {
    return running(ptr())->globals;
}

namespace {

// Scope::operator[] past the answer kept from last time: out of line, so that the common case
// keeps no registers.
[[gnu::noinline]] Global global_again(detail::FunctionObject* f, const char* name,
                                      detail::ModuleState::RecentName& recent) {
    if (PyObject* value = detail::find_global_again(f, name, recent)) {
        return Global(py::reinterpret_borrow<py::object>(value));
    }
    return Global(found_or_raise(nullptr, detail::intern(f->state, name)));
}

}  // namespace

Global Scope::operator[](const char* name) const {
    auto* f = running(ptr());
    detail::ModuleState::RecentName& recent = detail::recent_slot(f->state, name);
    if (detail::still_valid(recent, f, name)) [[likely]] {
        return Global(py::reinterpret_borrow<py::object>(recent.value));
    }
    return global_again(f, name, recent);
}

Global Scope::operator[](py::handle name) const {
    if (!PyUnicode_Check(name.ptr())) {
        throw py::type_error("a global name must be a str");
    }
    auto* f = running(ptr());
    bool in_builtins;
    return Global(found_or_raise(
        detail::lookup_in(f->globals, f->builtins, name.ptr(), in_builtins), name.ptr()));
}

void Scope::set(const char* name, py::handle value) const {
    auto* f = running(ptr());
    if (PyDict_SetItem(f->globals, detail::intern(f->state, name), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

py::object Scope::captured(std::size_t index) const {
    auto* f = running(ptr());
    if (!f->captures || index >= static_cast<std::size_t>(PyTuple_GET_SIZE(f->captures))) {
        throw py::index_error("no captured reference " + std::to_string(index));
    }
    return py::reinterpret_borrow<py::object>(
        PyTuple_GET_ITEM(f->captures, static_cast<Py_ssize_t>(index)));
}

py::object Scope::import_from(const char* module, const char* name) const {
    auto* f = running(ptr());
    return loom::import_from(py::handle(detail::intern(f->state, module)),
                             py::handle(detail::intern(f->state, name)));
}

py::object Scope::host_extra(const char* module, const char* name) const {
    py::dict globals = this->globals();
    py::object kept = globals.attr("get")(py::str("_HOST_EXTRAS"));
    py::str key(std::string(module) + "." + name);
    if (!kept.is_none() && loom::contains(kept, key)) {
        return kept[key];
    }
    py::object found;
    try {
        found = import_from(module, name);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) {
            throw;
        }
        found = py::none();
    }
    if (!kept.is_none()) {
        kept[key] = found;
    }
    return found;
}

namespace {

// A model class shows only `**data` until it is first built: its declared fields say what it
// takes, unless it lets in fields it does not declare. Anything else with `**` takes them all.
bool model_takes(const Scope& g, py::handle function, const py::str& keyword) {
    py::object fields = PyType_Check(function.ptr())
                            ? g.attr_or(function, "model_fields", py::none())
                            : py::object(py::none());
    if (fields.is_none() || loom::contains(fields, keyword)) {
        return true;
    }
    py::object config = g.attr_or(function, "model_config", py::dict());
    return PyDict_Check(config.ptr()) && config.attr("get")("extra").equal(py::str("allow"));
}

}  // namespace

bool Scope::takes_keyword(py::handle function, const char* keyword) const {
    Outcome read = try_call([&] { return import_from("inspect", "signature")(function); });
    if (read.failed()) {
        return false;
    }
    py::object kinds = import_from("inspect", "Parameter");
    py::str wanted(keyword);
    bool takes_any = false;
    for (py::handle parameter : read.value().attr("parameters").attr("values")()) {
        py::object kind = parameter.attr("kind");
        if (kind.equal(kinds.attr("VAR_KEYWORD"))) {
            takes_any = true;
        } else if (py::object(parameter.attr("name")).equal(wanted) &&
                   !kind.equal(kinds.attr("POSITIONAL_ONLY"))) {
            return true;
        }
    }
    return takes_any && model_takes(*this, function, wanted);
}

py::object Scope::import_module(const char* module) const {
    PyObject* found = PyImport_Import(detail::intern(running(ptr())->state, module));
    if (!found) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(found);
}

py::str Scope::name(const char* text) const {
    return py::reinterpret_borrow<py::str>(detail::intern(running(ptr())->state, text));
}

py::object Scope::attr(py::handle obj, const char* name) const {
    PyObject* value = PyObject_GetAttr(obj.ptr(), detail::intern(running(ptr())->state, name));
    if (!value) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

py::object Scope::attr_or(py::handle obj, const char* name, py::handle fallback) const {
    PyObject* value = PyObject_GetAttr(obj.ptr(), detail::intern(running(ptr())->state, name));
    if (value) {
        return py::reinterpret_steal<py::object>(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

py::dict Scope::globals() const {
    return py::reinterpret_borrow<py::dict>(checked());
}

py::object Scope::function() const {
    return py::reinterpret_borrow<py::object>(ptr());
}

}  // namespace loom
