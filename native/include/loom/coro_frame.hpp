// Internals shared by loom::Coro and loom::Gen: the promise base that a C++ coroutine frame and
// the Python object driving it talk through. Module code never uses these names directly.
#pragma once

#include <pybind11/pybind11.h>

#include "loom/local.hpp"
#include "loom/owned_values.hpp"

#include <array>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <ranges>
#include <source_location>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace loom {
namespace py = pybind11;

class Outcome;

namespace detail {

// Frame memory, reused per thread: a chain of awaits makes and drops a frame per level on every
// call, and keeping a few freed blocks per size saves the allocator round trip. Taking and giving
// back a block is inline in the frame's own code (its size is known there); the rest is in
// frame_pool.cpp.
struct FramePool {
    static constexpr std::size_t granule = 64;
    static constexpr std::size_t classes = 32;  // frames up to 2 KiB are kept
    static constexpr unsigned kept_per_class = 64;
    static constexpr std::size_t class_of(std::size_t size) {
        return (size + granule - 1) / granule;
    }

    struct FreeBlock {
        FreeBlock* next;
    };
    FreeBlock* heads[classes] = {};
    unsigned counts[classes] = {};
};
// This thread's pool: nullptr before its first frame and once the thread has ended (one load in
// the initial TLS block).
inline thread_local FramePool* frame_pool [[gnu::tls_model("initial-exec")]] = nullptr;
// What the inline paths leave: making the pool, an empty or full size class, a large frame.
void* allocate_frame(std::size_t size);
void free_frame(void* block, std::size_t size) noexcept;

class FramePromise;

// Stores `value` (owned) in a slot that is empty on the common path, dropping what it held if
// not: the test is inline, where a py::object's assignment calls out to drop an empty value.
inline void put(py::object& slot, PyObject* value) noexcept {
    PyObject* old = std::exchange(slot.ptr(), value);
    if (old != nullptr) [[unlikely]] {
        Py_DECREF(old);
    }
}

// One step of an awaited iterator: through its own send slot where it has one (coroutines,
// generators, futures), as PyIter_Send would call it.
inline PySendResult send_into(PyObject* iterator, PyObject* arg, PyObject** out) {
    PyAsyncMethods* async = Py_TYPE(iterator)->tp_as_async;
    if (async != nullptr && async->am_send != nullptr) [[likely]] {
        return async->am_send(iterator, arg, out);
    }
    return PyIter_Send(iterator, arg, out);
}

// What a view of one level of a chain (cr_await, cr_frame) holds of its frame: the frame while it
// lives, nullptr once it is gone, and then the line it last showed (a kept Python frame keeps its
// f_lineno). Made on the first view, shared by the views and the frame.
struct FrameAnchor {
    FramePromise* frame;
    std::size_t holders;
    unsigned last_line = 0;  // the frame's last co_await; 0 when it never reached one
};
void release_anchor(FrameAnchor* anchor) noexcept;

class FramePromise {
  public:
    // The compiler hands the promise constructor lvalues naming the frame's own copies of the
    // coroutine parameters; the owning Python references among them are registered for GC (a
    // Local parameter moves its registration here).
    // Inline in the coroutine's ramp, where each parameter's place is a constant.
    template <class... Args>
    [[gnu::always_inline]] explicit FramePromise(Args&... args) {
        (track(args), ...);
    }
    FramePromise(const FramePromise&) = delete;
    FramePromise& operator=(const FramePromise&) = delete;
    ~FramePromise() {
        // A frame that ran to its end has handed everything on: one test tells it, and on that
        // path the members' own destructors have nothing left to test.
        auto bits = [](const void* p) {
            return reinterpret_cast<std::uintptr_t>(p);
        };
        if ((bits(delegate_.ptr()) | bits(outgoing_.ptr()) | bits(incoming_.ptr()) |
             bits(pending_error_.ptr()) | bits(result_.ptr()) | bits(error_.ptr()) | bits(anchor_) |
             bits(more_refs_.data()) | bits(locals_.first())) == 0) {
            return;
        }
        if (anchor_ != nullptr) {
            anchor_->last_line = awaiting_line();
            anchor_->frame = nullptr;
            release_anchor(anchor_);
        }
    }

    static void* operator new(std::size_t size) {
        std::size_t c = FramePool::class_of(size);
        FramePool* pool = frame_pool;
        if (c < FramePool::classes && pool != nullptr && pool->heads[c] != nullptr) {
            --pool->counts[c];
            return std::exchange(pool->heads[c], pool->heads[c]->next);
        }
        return allocate_frame(size);
    }
    static void operator delete(void* block, std::size_t size) noexcept {
        std::size_t c = FramePool::class_of(size);
        FramePool* pool = frame_pool;
        if (c < FramePool::classes && pool != nullptr &&
            pool->counts[c] < FramePool::kept_per_class) {
            ++pool->counts[c];
            pool->heads[c] = ::new (block) FramePool::FreeBlock{pool->heads[c]};
            return;
        }
        free_frame(block, size);
    }

    // Starts `co_await awaitable`: takes its __await__ iterator. The frame then suspends and the
    // loop driving the chain runs the iterator's first step (while delegate_started_ is false),
    // so a Python level of a chain does not run on top of the C++ frames awaiting it. Returns
    // true when there is no iterator (the error is waiting for take_resume()).
    bool begin_await(py::handle awaitable) noexcept;

    // Value (or exception, thrown as py::error_already_set) that the suspended expression
    // resumes with.
    py::object take_resume() {
        if (pending_error_) [[unlikely]] {
            raise_pending();
        }
        if (!incoming_) {
            return py::none();
        }
        return std::move(incoming_);
    }

    // Turns the exception escaping the body into the Python exception the caller will see,
    // exactly as pybind11 does at a function boundary. Must run inside a catch handler.
    void capture_exception() noexcept;

    // `co_await child` of a C++ coroutine, with no Python object in between: this frame
    // suspends and the loop driving it runs the child next. Returns true when the child could
    // not start (too deep).
    bool begin_child(FramePromise* child) noexcept;
    // What the finished child returned, or its exception thrown as py::error_already_set.
    py::object take_child_result(FramePromise* child);

    // The frame a Python object resumes: the innermost C++ frame this one awaits.
    FramePromise* innermost() noexcept {
        FramePromise* frame = this;
        while (frame->child_ != nullptr) {
            frame = frame->child_;
        }
        return frame;
    }

    // Where the body suspends next: an error resuming there adds this frame's traceback entry
    // (file, line and name of the C++ coroutine), as a Python frame adds its own. Given as a
    // defaulted argument of await_transform / yield_value, so it names the co_await / co_yield
    // written in the body.
    void awaiting_at(std::source_location where) noexcept { awaiting_at_ = where; }
    // A frame owned by a loom function's coroutine object has that function's entry instead.
    void named_by_origin() noexcept { named_by_origin_ = true; }
    bool is_named_by_origin() const noexcept { return named_by_origin_; }
    // The coroutine function this frame runs (given by get_return_object).
    void made_at(std::source_location where) noexcept { made_at_ = where; }
    // The line its traceback entry shows for `error` leaving the body: the co_await it came
    // through, else the loom::raise that raised it, else the last co_await passed, else
    // made_line(). A C++ exception does not say where it was thrown, so a plain call's own line
    // is not known.
    unsigned error_line(PyObject* error) const noexcept;
    // Adds this frame's traceback entry (its C++ function, `line`) to the error being raised.
    void add_entry(unsigned line) const noexcept;
    // The entry of an error thrown in before the first step, where nothing has run.
    void add_unstarted_entry() const noexcept { add_entry(made_at_.line()); }
    // The line GCC gives the calls it makes for the coroutine (get_return_object): its closing
    // brace.
    unsigned made_line() const noexcept { return made_at_.line(); }
    // The line of the co_await the frame is suspended in (0 before the first).
    unsigned awaiting_line() const noexcept { return awaiting_at_.line(); }
    // The bare name of the C++ function the frame runs ("" for the toolkit's own).
    std::string_view function_name() const noexcept;
    const char* file_name() const noexcept {
        return awaiting_at_.line() != 0 ? awaiting_at_.file_name() : made_at_.file_name();
    }

    void set_result(py::object value) noexcept { put(result_, value.release().ptr()); }
    void set_outgoing(py::object value) noexcept { outgoing_ = std::move(value); }

    // Both cover the C++ frames this one awaits.
    int traverse(visitproc visit, void* arg) const;
    // Drops every Python reference the frame exposes (parameters included).
    void clear() noexcept;

    // Runs the frame until it suspends or ends; the Locals made meanwhile register with it.
    void resume() {
        detail::RunningLocals running(&locals_);
        self_.resume();
    }

    // Driven by the Python object (coro.cpp).
    py::object delegate_;             // iterator being awaited, as `yield from` holds it
    py::object outgoing_;             // value going up to whoever drives the coroutine
    py::object incoming_;             // value the suspended expression resumes with
    py::object pending_error_;        // exception to raise where the frame resumes
    py::object result_;               // returned value once the body finished
    py::object error_;                // exception that escaped the body
    std::coroutine_handle<> self_;    // this frame
    FramePromise* parent_ = nullptr;  // the C++ frame awaiting this one
    FramePromise* child_ = nullptr;   // the C++ frame this one awaits
    int depth_ = 0;                   // C++ frames above this one in its chain
    bool delegate_started_ = true;    // the delegate's first step has run

    // The anchor views of this frame hold (made on the first view).
    FrameAnchor* anchor();

  private:
    int traverse_own(visitproc visit, void* arg) const;
    void clear_own() noexcept;
    // Throws the Python error set where the frame resumes, with this frame's traceback entry.
    [[noreturn]] void resume_with_error();
    // Throws pending_error_ where the frame resumes.
    [[noreturn]] void raise_pending();

    std::source_location awaiting_at_;
    std::source_location made_at_;
    // The exception last thrown where the frame resumed (identity only, never dereferenced).
    const void* resumed_error_ = nullptr;
    unsigned raised_line_ = 0;  // where loom::raise raised error_
    bool named_by_origin_ = false;
    FrameAnchor* anchor_ = nullptr;

    template <class T>
    void track(T& arg) {
        static_assert(!(std::is_base_of_v<LocalLink, T> && std::is_const_v<T>),
                      "a const loom::Local coroutine parameter stays registered with the "
                      "caller's frame, so the garbage collector does not see it in this one. "
                      "Take Python values by value in a coroutine, not const (loom::Local<> x).");
        if constexpr (std::is_base_of_v<LocalLink, T> && !std::is_const_v<T>) {
            locals_.adopt(arg);
        } else if constexpr (std::is_base_of_v<py::object, T> && !std::is_const_v<T>) {
            // The parameter's place in the frame, from the promise: a constant of the coroutine,
            // stored with the others in one go.
            if (n_inline_ < inline_refs_.size()) {
                inline_refs_[n_inline_++] = static_cast<std::int32_t>(
                    reinterpret_cast<std::intptr_t>(&arg) - reinterpret_cast<std::intptr_t>(this));
            } else {
                more_refs_.push_back(&arg);
            }
        }
    }
    py::handle* inline_ref(std::size_t i) const noexcept {
        return reinterpret_cast<py::handle*>(reinterpret_cast<std::intptr_t>(this) +
                                             inline_refs_[i]);
    }

    std::uint32_t n_inline_ = 0;
    std::array<std::int32_t, 6> inline_refs_;  // the first n_inline_ parameters
    std::vector<py::handle*> more_refs_;
    LocalList locals_;
};

// What `co_return x` / `co_yield x` hand to Python.
template <class T>
py::object to_object(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_base_of_v<py::object, V>) {
        return py::object(std::forward<T>(value));
    } else if constexpr (std::is_base_of_v<py::handle, V>) {
        return py::reinterpret_borrow<py::object>(value);
    } else {
        return py::cast(std::forward<T>(value));
    }
}

// Whether a type holds a Python reference: a pybind11 handle or object, an attribute or item
// accessor, a Local, or a container, pair, tuple or optional of one.
// (A type still incomplete, such as a lambda's own closure inside its body, holds none.)
template <class T>
constexpr bool derives_from_python() {
    if constexpr (requires { sizeof(T); }) {
        return std::is_base_of_v<py::handle, T> || std::is_base_of_v<LocalLink, T>;
    } else {
        return false;
    }
}
template <class T>
struct holds_python : std::bool_constant<derives_from_python<T>()> {};
template <class Policy>
struct holds_python<py::detail::accessor<Policy>> : std::true_type {};
template <class T, std::size_t N>
struct holds_python<std::array<T, N>> : holds_python<std::remove_cv_t<T>> {};
template <template <class...> class Template, class... Args>
struct holds_python<Template<Args...>>
    : std::bool_constant<derives_from_python<Template<Args...>>() ||
                         (holds_python<std::remove_cvref_t<Args>>::value || ...)> {};

// A value that names Python objects it does not own: a pointer to one (PyObject*, py::object*),
// a std::reference_wrapper or std::span of them, or a container, pair or tuple of such values or
// of references to Python values.
template <class T>
struct borrows_python : std::false_type {};
template <class T>
struct borrows_python<T*> : std::bool_constant<std::is_same_v<std::remove_cv_t<T>, PyObject> ||
                                               holds_python<std::remove_cv_t<T>>::value ||
                                               borrows_python<std::remove_cv_t<T>>::value> {};
template <class T>
struct borrows_python<std::reference_wrapper<T>> : holds_python<std::remove_cv_t<T>> {};
template <class T, std::size_t N>
struct borrows_python<std::span<T, N>> : holds_python<std::remove_cv_t<T>> {};
template <template <class...> class Template, class... Args>
struct borrows_python<Template<Args...>>
    : std::bool_constant<
          ((std::is_reference_v<Args> && holds_python<std::remove_cvref_t<Args>>::value) || ...) ||
          (borrows_python<std::remove_cvref_t<Args>>::value || ...)> {};

// A coroutine parameter naming an object the frame does not own: a reference or a pointer to a
// Python value, a borrowed py::handle, or a value made of such names. The frame keeps only the
// address, the caller's object may be gone by the time the body runs, and the frame would show
// it to the garbage collector all the same.
template <class Param>
inline constexpr bool borrowed_parameter =
    std::is_reference_v<Param>
        ? holds_python<std::remove_cvref_t<Param>>::value ||
              borrows_python<std::remove_cvref_t<Param>>::value
        : (derives_from_python<Param>() && !std::is_base_of_v<py::object, Param> &&
           !std::is_base_of_v<LocalLink, Param>) ||
              borrows_python<std::remove_cv_t<Param>>::value;

// Whether a type holds a loom::Local (a loom::StateRef is one, a loom::Outcome holds two): itself,
// or through a pointer, span, container, pair, tuple or optional.
template <class T>
constexpr bool is_local_holder() {
    if constexpr (requires { sizeof(T); }) {
        return std::is_base_of_v<LocalLink, T> || std::is_base_of_v<Outcome, T>;
    } else {
        return std::is_same_v<T, Outcome>;
    }
}
template <class T>
struct holds_local : std::bool_constant<is_local_holder<T>()> {};
template <class T>
struct holds_local<T*> : holds_local<std::remove_cv_t<T>> {};
template <class T, std::size_t N>
struct holds_local<std::array<T, N>> : holds_local<std::remove_cv_t<T>> {};
template <class T, std::size_t N>
struct holds_local<std::span<T, N>> : holds_local<std::remove_cv_t<T>> {};
template <template <class...> class Template, class... Args>
struct holds_local<Template<Args...>>
    : std::bool_constant<is_local_holder<Template<Args...>>() ||
                         (holds_local<std::remove_cvref_t<Args>>::value || ...)> {};

// A coroutine parameter holding Locals the frame cannot take over: a Local registers with the
// frame running where it is made, so the frame's copies made from the caller's arguments stay
// registered with the caller's frame. Only a Local parameter itself moves its registration to
// its own frame (the promise's `track`); one inside an Outcome or a container does not, and a
// reference or pointer names the caller's.
template <class Param>
inline constexpr bool unadopted_local_parameter =
    holds_local<std::remove_cvref_t<Param>>::value &&
    !(std::is_object_v<Param> && std::is_base_of_v<LocalLink, Param>);

// A value that names memory the caller owns: a view (std::string_view, std::span, any range
// marked a view or a borrowed range), or a container, pair, tuple or optional of views or of
// references.
template <class T>
constexpr bool is_view() {
    if constexpr (requires { sizeof(T); }) {
        if constexpr (std::ranges::range<T>) {
            return std::ranges::enable_view<T> || std::ranges::enable_borrowed_range<T>;
        }
    }
    return false;
}
template <class T>
struct borrows_memory : std::bool_constant<is_view<T>()> {};
template <class T, std::size_t N>
struct borrows_memory<std::array<T, N>> : borrows_memory<std::remove_cv_t<T>> {};
template <template <class...> class Template, class... Args>
struct borrows_memory<Template<Args...>>
    : std::bool_constant<is_view<Template<Args...>>() || (std::is_reference_v<Args> || ...) ||
                         (borrows_memory<std::remove_cv_t<Args>>::value || ...)> {};

template <class T>
struct is_template_instance : std::false_type {};
template <template <class...> class Template, class... Args>
struct is_template_instance<Template<Args...>> : std::true_type {};

// What a lambda coroutine or a member coroutine receives first as its object: a reference to its
// closure (a class still incomplete inside its own body) or to its class. A reference to text, a
// range, a template's instance or a plain value is a parameter like any other. (A free
// function's first parameter by reference to a class of module code passes here;
// check-coroutine-locals refuses it.)
template <class Param>
constexpr bool object_parameter() {
    using T = std::remove_cvref_t<Param>;
    if constexpr (!std::is_lvalue_reference_v<Param> || !std::is_class_v<T>) {
        return false;
    } else if constexpr (!requires { sizeof(T); }) {
        return true;
    } else {
        return !std::ranges::range<T> && !is_template_instance<T>::value;
    }
}

// A coroutine parameter naming memory the frame does not own: the frame keeps only the reference
// (or the view's pointer), and the caller's value may be gone by the time the body runs.
template <class Param>
inline constexpr bool borrowed_memory_parameter =
    std::is_reference_v<Param> || borrows_memory<std::remove_cv_t<Param>>::value;

template <class... Params>
constexpr bool borrows_caller_memory() {
    constexpr bool borrowed[] = {false, borrowed_memory_parameter<Params>...};
    constexpr bool object[] = {false, object_parameter<Params>()...};
    for (std::size_t i = 1; i <= sizeof...(Params); ++i) {
        if (borrowed[i] && !(i == 1 && object[i])) {
            return true;
        }
    }
    return false;
}

// A parameter that is not a value owning what it holds (loom/owned_values.hpp); the object a
// lambda or member coroutine receives first is not one of its values.
template <class... Params>
constexpr bool holds_what_it_does_not_own() {
    constexpr bool owning[] = {true, owning_value<Params>...};
    constexpr bool object[] = {false, object_parameter<Params>()...};
    for (std::size_t i = 1; i <= sizeof...(Params); ++i) {
        if (!owning[i] && !(i == 1 && object[i])) {
            return true;
        }
    }
    return false;
}

// Base of the coroutine traits of loom::Coro and loom::Gen, which see the declared parameters.
template <class... Params>
struct OwnedParameters {
    static_assert(!(unadopted_local_parameter<Params> || ...),
                  "a coroutine parameter holds loom::Locals the frame cannot take over "
                  "(loom::Outcome, std::vector<loom::Local<>>, std::optional<loom::Local<>>, a "
                  "pair or tuple of them, a reference or pointer to one): they stay registered "
                  "with the caller's frame, so the garbage collector does not see them in this "
                  "one. Take Python values by value in a coroutine (py::object x, a py::list of "
                  "them, outcome.value() and outcome.error(), or one loom::Local<> x).");
    static_assert(!((borrowed_parameter<Params> && !unadopted_local_parameter<Params>) || ...),
                  "a coroutine parameter refers to a Python value it does not own (py::object&, "
                  "const py::list&, py::object&&, py::handle, PyObject*, py::object*, "
                  "std::reference_wrapper<py::object>, a reference to a container of them): the "
                  "caller's object may be gone by the time the body runs. Take Python values by "
                  "value in a coroutine (py::object x, py::list items).");
    static_assert(((borrowed_parameter<Params> || unadopted_local_parameter<Params>) || ...) ||
                      !borrows_caller_memory<Params...>(),
                  "a coroutine parameter is a reference or a view of memory the caller owns "
                  "(const std::string&, std::string_view, std::span, a container or tuple of "
                  "them): the caller's value may be gone by the time the body runs. Take values "
                  "by value in a coroutine (std::string text, std::vector<int> items).");
    static_assert(((borrowed_parameter<Params> || unadopted_local_parameter<Params>) || ...) ||
                      borrows_caller_memory<Params...>() ||
                      !holds_what_it_does_not_own<Params...>(),
                  "coroutine parameters by value and owning what they hold: a parameter holds a "
                  "pointer (const char* included), a view or a reference, or is a class whose "
                  "fields cannot be shown to own their values, and what it names may be gone by "
                  "the time the body runs. Take a Python object, a number, an enum, std::string, "
                  "a standard container of such, or a struct whose fields are all such "
                  "(std::string text for a string constant).");
};

enum class FrameKind : std::uint8_t { coroutine, generator };

// Wraps a frame that has not started yet into a new Python coroutine/generator object, which
// takes ownership of it (destroys it when done). `origin`, when given, is the loom function
// whose traceback entry an error leaving the body gets.
py::object wrap_frame(FrameKind kind, std::coroutine_handle<> handle, FramePromise* promise,
                      py::str name, py::str qualname, py::handle origin = {});
// Raises what escaped a body; a StopIteration becomes RuntimeError (PEP 479). Steals `error`.
void raise_escaped(FrameKind kind, PyObject* error);
// Adds the traceback entry of loom function `fn` (its source path, qualname and line) to the
// Python error being raised.
void add_traceback(PyObject* fn) noexcept;

// For a coroutine of this module: itself as the iterator to drive (new reference), or nullptr
// with RuntimeError when another awaiter is suspended in it; nullptr without an error for any
// other object.
PyObject* iterator_of_own_coroutine(PyObject* o);

// Awaiter for a Python awaitable inside a loom::Coro body.
struct PyAwaiter {
    FramePromise* promise;
    py::handle target;
    py::object owned;  // holds a temporary operand until its iterator has been taken

    bool await_ready() noexcept {
        bool ready = promise->begin_await(target);
        // From here on the frame's delegate keeps what it needs; a temporary kept alive across
        // the suspension would be a reference the garbage collector cannot see.
        target = py::handle();
        owned = py::object();
        return ready;
    }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    py::object await_resume() const { return promise->take_resume(); }
};

// Awaiter for what loom::call returned: its iterator is taken as the co_await begins (nothing
// runs between), so the awaiter holds no reference and has nothing to release after.
struct CalledAwaiter {
    FramePromise* promise;
    bool ready;

    bool await_ready() const noexcept { return ready; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    py::object await_resume() const { return promise->take_resume(); }
};

// A C++ coroutine awaited by a C++ coroutine: owns the child frame until the await ends.
class ChildFrame {
  public:
    ChildFrame(std::coroutine_handle<> handle, FramePromise* promise) noexcept
        : handle_(handle), promise_(promise) {}
    ChildFrame(ChildFrame&& other) noexcept
        : handle_(std::exchange(other.handle_, {})), promise_(other.promise_) {}
    ChildFrame(const ChildFrame&) = delete;
    ChildFrame& operator=(const ChildFrame&) = delete;
    ChildFrame& operator=(ChildFrame&&) = delete;
    ~ChildFrame() {
        if (handle_) {
            handle_.destroy();
        }
    }
    FramePromise* promise() const noexcept { return promise_; }

  private:
    std::coroutine_handle<> handle_;
    FramePromise* promise_;
};

// Awaiter for a loom::Coro inside a loom::Coro body.
struct CoroAwaiter {
    FramePromise* promise;
    ChildFrame child;

    bool await_ready() noexcept { return promise->begin_child(child.promise()); }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    py::object await_resume() const { return promise->take_child_result(child.promise()); }
};

// Awaiter for `co_yield` inside a loom::Gen body.
struct YieldAwaiter {
    FramePromise* promise;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    py::object await_resume() const { return promise->take_resume(); }
};

}  // namespace detail
}  // namespace loom
