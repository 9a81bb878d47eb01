// The frame side of loom::Coro / loom::Gen: awaiting Python awaitables, carrying values and
// errors across suspensions, and the async with helpers.
#include "loom/coro.hpp"
#include "loom/function.hpp"
#include "loom/runtime.hpp"
#include "loom/values.hpp"
#include "source_code.hpp"

#include "cpython_private.h"

#include <pybind11/detail/exception_translation.h>

#include <frameobject.h>

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace loom {
namespace detail {
namespace {

// A generator marked with types.coroutine can be awaited as is.
bool is_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) {
        return false;
    }
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    bool marked = (loom_code_flags(code) & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return marked;
}

// The iterator `await o` runs, with the TypeError texts of the interpreter.
[[gnu::noinline]] PyObject* await_iterator(PyObject* o) {
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) {
        return Py_NewRef(o);
    }
    // A coroutine of this module is driven as it is, without the wrapper Python awaits.
    if (PyObject* own = iterator_of_own_coroutine(o)) {
        return own;
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    PyTypeObject* type = Py_TYPE(o);
    unaryfunc get = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (get == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     type->tp_name);
        return nullptr;
    }
    PyObject* it = get(o);
    if (it == nullptr) {
        return nullptr;
    }
    if (PyCoro_CheckExact(it) || is_iterable_coroutine(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

py::object steal_raised() noexcept {
    return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
}

// Special method lookup as the interpreter does it: on the type, bound to the instance.
py::object lookup_special(const py::object& obj, const char* name) {
    py::str key(name);
    PyObject* found = loom_type_lookup(Py_TYPE(obj.ptr()), key.ptr());
    if (found == nullptr) {
        return py::object();
    }
    py::object attr = py::reinterpret_borrow<py::object>(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) {
        return attr;
    }
    PyObject* bound = get(attr.ptr(), obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    if (bound == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(bound);
}

}  // namespace

bool FramePromise::begin_await(py::handle awaitable) noexcept {
    // An async def coroutine, the most awaited, is its own iterator.
    PyObject* o = awaitable.ptr();
    PyObject* it = PyCoro_CheckExact(o) ? Py_NewRef(o) : await_iterator(o);
    if (it == nullptr) {
        pending_error_ = steal_raised();
        return true;
    }
    delegate_ = py::reinterpret_steal<py::object>(it);
    delegate_started_ = false;
    return false;
}

FrameAnchor* FramePromise::anchor() {
    if (anchor_ == nullptr) {
        anchor_ = new FrameAnchor{this, 1};
    }
    return anchor_;
}

void release_anchor(FrameAnchor* anchor) noexcept {
    if (--anchor->holders == 0) {
        delete anchor;
    }
}

namespace {
// Below this many levels no chain can reach the recursion limit worth checking.
constexpr int min_checked_depth = 64;
}  // namespace

namespace {

// The bare name of the function `signature` (source_location::function_name()) describes:
// "void ns::Client::fetch(...)" gives "fetch", a lambda "<lambda>". Empty for the toolkit's own
// coroutines, which stand for statements (async with), not frames.
std::string_view coroutine_name(std::string_view signature) {
    if (!signature.empty() && signature.back() == ']') {  // " [with T = ...]"
        std::size_t with = signature.rfind(" [with ");
        if (with != std::string_view::npos) {
            signature = signature.substr(0, with);
        }
    }
    // The parameter list is the last parenthesised group; the name ends where it opens.
    int depth = 0;
    std::size_t open = std::string_view::npos;
    for (std::size_t i = signature.size(); i-- > 0;) {
        char c = signature[i];
        if (c == ')') {
            ++depth;
        } else if (c == '(' && --depth == 0) {
            open = i;
            break;
        }
    }
    std::string_view name = signature.substr(0, open);
    // The return type ends at the last space outside brackets.
    depth = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
        char c = name[i];
        if (c == ')' || c == '>') {
            ++depth;
        } else if (c == '(' || c == '<') {
            --depth;
        } else if (c == ' ' && depth == 0) {
            name = name.substr(i + 1);
            break;
        }
    }
    if (name.starts_with("loom::")) {
        return {};
    }
    if (name.ends_with("::operator()")) {
        name.remove_suffix(std::string_view("::operator()").size());
    }
    std::size_t scope = name.rfind("::");
    name = scope == std::string_view::npos ? name : name.substr(scope + 2);
    return name.starts_with("<lambda") ? "<lambda>" : name;
}

}  // namespace

std::string_view FramePromise::function_name() const noexcept {
    return coroutine_name(made_at_.function_name());
}

unsigned FramePromise::error_line(PyObject* error) const noexcept {
    if (error == resumed_error_ && awaiting_at_.line() != 0) {
        return awaiting_at_.line();
    }
    if (raised_line_ != 0) {
        return raised_line_;
    }
    return awaiting_at_.line() != 0 ? awaiting_at_.line() : made_at_.line();
}

void FramePromise::add_entry(unsigned line) const noexcept {
    std::string_view name = function_name();
    if (name.empty() || line == 0) {
        return;
    }
    std::array<char, 128> text{};
    name.copy(text.data(), text.size() - 1);
    PyObject* error = PyErr_GetRaisedException();
    PyCodeObject* code = new_source_code(made_at_.file_name(), text.data(), static_cast<int>(line));
    PyObject* globals = code != nullptr ? PyDict_New() : nullptr;
    PyFrameObject* frame =
        globals != nullptr ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    PyErr_Clear();  // no entry is better than losing the error
    PyErr_SetRaisedException(error);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

void FramePromise::resume_with_error() {
    PyObject* error = PyErr_GetRaisedException();
    resumed_error_ = error;
    PyErr_SetRaisedException(error);
    if (!named_by_origin_) {
        add_entry(awaiting_at_.line());
    }
    throw py::error_already_set();
}

bool FramePromise::begin_child(FramePromise* child) noexcept {
    // The child does not run here: this frame suspends and the loop driving the chain resumes
    // the child, so a chain of any depth runs on a flat C stack. Deeper than the interpreter's
    // recursion limit fails as deep Python recursion does.
    child->depth_ = depth_ + 1;
    if (child->depth_ >= min_checked_depth && child->depth_ > Py_GetRecursionLimit()) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while awaiting a coroutine");
        pending_error_ = steal_raised();
        return true;
    }
    child->parent_ = this;
    child_ = child;
    return false;
}

py::object FramePromise::take_child_result(FramePromise* child) {
    child_ = nullptr;
    if (!child->self_.done()) {
        return take_resume();  // it could not start
    }
    if (child->error_) {
        raise_escaped(FrameKind::coroutine, child->error_.release().ptr());
        resume_with_error();
    }
    if (!child->result_) {
        return py::none();
    }
    return std::move(child->result_);
}

void FramePromise::raise_pending() {
    PyErr_SetRaisedException(pending_error_.release().ptr());
    resume_with_error();
}

void FramePromise::capture_exception() noexcept {
    error_ = exception_in_flight();
    raised_line_ = take_raise_line(error_.ptr());
    if (named_by_origin_ || error_.ptr() == resumed_error_) {
        return;  // the origin's entry is added by the object; an await's entry is there already
    }
    // Raised in the body, not at an await: the frame's entry, as a Python frame adds its own.
    unsigned line = error_line(error_.ptr());
    PyErr_SetRaisedException(error_.release().ptr());
    add_entry(line);
    error_ = steal_raised();
}

int FramePromise::traverse_own(visitproc visit, void* arg) const {
    for (std::size_t i = 0; i < n_inline_; ++i) {
        Py_VISIT(inline_ref(i)->ptr());
    }
    for (py::handle* ref : more_refs_) {
        Py_VISIT(ref->ptr());
    }
    Py_VISIT(delegate_.ptr());
    Py_VISIT(outgoing_.ptr());
    Py_VISIT(incoming_.ptr());
    Py_VISIT(pending_error_.ptr());
    Py_VISIT(result_.ptr());
    Py_VISIT(error_.ptr());
    return locals_.traverse(visit, arg);
}

int FramePromise::traverse(visitproc visit, void* arg) const {
    // A loop, not recursion: a chain may be deeper than the C stack allows.
    for (const FramePromise* frame = this; frame != nullptr; frame = frame->child_) {
        if (int failed = frame->traverse_own(visit, arg)) {
            return failed;
        }
    }
    return 0;
}

void FramePromise::clear_own() noexcept {
    auto drop = [](py::handle* ref) {
        PyObject* old = std::exchange(ref->ptr(), nullptr);
        Py_XDECREF(old);
    };
    for (std::size_t i = 0; i < n_inline_; ++i) {
        drop(inline_ref(i));
    }
    for (py::handle* ref : more_refs_) {
        drop(ref);
    }
    delegate_ = py::object();
    outgoing_ = py::object();
    incoming_ = py::object();
    pending_error_ = py::object();
    result_ = py::object();
    error_ = py::object();
    locals_.clear();
}

void FramePromise::clear() noexcept {
    for (FramePromise* frame = this; frame != nullptr; frame = frame->child_) {
        frame->clear_own();
    }
}

void LocalList::clear() noexcept {
    // Dropping a reference may run any Python code: take them all out of the list first.
    std::vector<PyObject*> dropped;
    for (LocalLink* local = head_; local != nullptr; local = local->next_) {
        dropped.push_back(std::exchange(local->object_->ptr(), nullptr));
    }
    for (PyObject* object : dropped) {
        Py_XDECREF(object);
    }
}

py::object exception_in_flight() noexcept {
    py::detail::try_translate_exceptions();
    py::object error = steal_raised();
    if (!error) {
        PyErr_SetString(PyExc_SystemError, "C++ exception left no Python error");
        error = steal_raised();
    }
    return error;
}

namespace {

// Looks up the enter and exit methods as `with` / `async with` do, with their TypeError texts.
py::object enter_protocol(const py::object& cm, const char* enter_name, const char* exit_name,
                          const char* protocol, py::object& exit) {
    py::object enter = lookup_special(cm, enter_name);
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the %s protocol",
                     Py_TYPE(cm.ptr())->tp_name, protocol);
        throw py::error_already_set();
    }
    exit = lookup_special(cm, exit_name);
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the %s protocol (missed %s method)",
                     Py_TYPE(cm.ptr())->tp_name, protocol, exit_name);
        throw py::error_already_set();
    }
    return enter();
}

}  // namespace

py::object async_enter(const py::object& cm, py::object& aexit) {
    return enter_protocol(cm, "__aenter__", "__aexit__", "asynchronous context manager", aexit);
}

py::object enter(const py::object& cm, py::object& exit) {
    return enter_protocol(cm, "__enter__", "__exit__", "context manager", exit);
}

void exit_with(const py::object& exit, const py::object& failure) {
    py::object suppress;
    try {
        suppress = async_exit(exit, failure);
    } catch (py::error_already_set& e) {
        if (failure) {
            chain_context(e, failure);
        }
        throw;
    }
    if (failure && !loom::truthy(suppress)) {
        raise(failure);
    }
}

py::object async_exit(const py::object& aexit, const py::object& failure) {
    if (!failure) {
        return aexit(py::none(), py::none(), py::none());
    }
    py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(failure.ptr()));
    return aexit(py::type::handle_of(failure), failure, tb ? tb : py::none());
}

void chain_context(const py::error_already_set& error, const py::object& handled) {
    PyObject* raised = error.value().ptr();
    if (raised == nullptr || raised == handled.ptr()) {
        return;
    }
    PyObject* existing = PyException_GetContext(raised);
    if (existing != nullptr) {
        Py_DECREF(existing);
        return;
    }
    // Like the interpreter, cut the chain where it would loop back to the new error.
    PyObject* link = handled.ptr();
    while (link != nullptr) {
        PyObject* next = PyException_GetContext(link);
        if (next == nullptr) {
            break;
        }
        Py_DECREF(next);
        if (next == raised) {
            PyException_SetContext(link, nullptr);
            break;
        }
        link = next;
    }
    PyException_SetContext(raised, handled.inc_ref().ptr());
}

void raise(py::object exception) {
    PyErr_SetRaisedException(exception.release().ptr());
    throw py::error_already_set();
}

}  // namespace detail

bool is_exception(const py::error_already_set& e) {
    return e.matches(PyExc_Exception);
}

py::object Coro::into_python(py::str name, py::str qualname, py::handle origin) && {
    if (!handle_) {
        throw std::logic_error("loom::Coro: the frame was already handed over");
    }
    py::object wrapped =
        detail::wrap_frame(detail::FrameKind::coroutine, handle_, &handle_.promise(),
                           std::move(name), std::move(qualname), origin);
    handle_ = {};
    return wrapped;
}

namespace detail {

// Beside Coro::into_python so that it and the frame object's making inline into the call.
[[gnu::flatten]] PyObject* into_python(PyObject* fn, Coro::handle_type frame) noexcept {
    auto* f = as_function(fn);
    try {
        Coro body = CoroAccess::adopt(frame);
        return std::move(body)
            .into_python(py::reinterpret_steal<py::str>(Py_NewRef(f->name)),
                         py::reinterpret_steal<py::str>(Py_NewRef(f->qualname)), fn)
            .release()
            .ptr();
    } catch (...) {
        return raise_current(fn);
    }
}

}  // namespace detail

}  // namespace loom
