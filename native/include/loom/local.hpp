// A Python reference that the garbage collector sees while a C++ coroutine keeps it across a
// suspension, as it sees the locals of a Python frame.
//
//     loom::Local lock = self.attr("_lock_manager").attr("acquire")(id);
//     py::object got = co_await fetch(...);        // `lock` is still held here, and visible
//     loom::Local<py::list> tasks;                  // a pybind11 type, for its methods
//
// A Local registers with the C++ coroutine frame running on this thread when it is made (none
// outside a frame) and leaves it when it is destroyed; that frame's coroutine object visits it.
// A coroutine parameter that is a Local moves its registration to its own frame. A plain
// py::object local of a coroutine is invisible: a reference cycle running through it (an
// abandoned task whose context manager points back at it) is never collected.
// loom::Outcome and loom::StateRef are Locals, so a copy captured by an async_with body is seen.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace loom {
namespace py = pybind11;

namespace detail {

class LocalList;

// The link of one Local in its frame's list.
class LocalLink {
  public:
    explicit LocalLink(py::handle* object) noexcept : object_(object) { enlist(); }
    LocalLink(const LocalLink&) = delete;
    LocalLink& operator=(const LocalLink&) = delete;
    ~LocalLink() { delist(); }

  private:
    friend class LocalList;
    inline void enlist() noexcept;
    inline void link(LocalList& list) noexcept;
    inline void delist() noexcept;

    py::handle* object_;
    LocalList* list_ = nullptr;
    LocalLink* prev_ = nullptr;
    LocalLink* next_ = nullptr;
};

// The Locals registered with one coroutine frame.
class LocalList {
  public:
    LocalList() = default;
    LocalList(const LocalList&) = delete;
    LocalList& operator=(const LocalList&) = delete;
    // Whatever is still registered (parameters, copies kept elsewhere) stays valid, unseen.
    ~LocalList() {
        while (head_ != nullptr) {
            head_->delist();
        }
    }

    // Registers `local` here, leaving the list it was in.
    void adopt(LocalLink& local) noexcept {
        local.delist();
        local.link(*this);
    }
    int traverse(visitproc visit, void* arg) const {
        for (const LocalLink* local = head_; local != nullptr; local = local->next_) {
            Py_VISIT(local->object_->ptr());
        }
        return 0;
    }
    // Drops every reference registered here.
    void clear() noexcept;
    // The first Local registered here (nullptr: none).
    const void* first() const noexcept { return head_; }

  private:
    friend class LocalLink;
    LocalLink* head_ = nullptr;
};

// The list of the C++ coroutine frame running on this thread; nullptr outside one.
inline thread_local LocalList* running_locals [[gnu::tls_model("initial-exec")]] = nullptr;

// Makes `list` the running frame's list while it lives.
class RunningLocals {
  public:
    explicit RunningLocals(LocalList* list) noexcept
        : saved_(std::exchange(running_locals, list)) {}
    ~RunningLocals() { running_locals = saved_; }
    RunningLocals(const RunningLocals&) = delete;
    RunningLocals& operator=(const RunningLocals&) = delete;

  private:
    LocalList* saved_;
};

void LocalLink::enlist() noexcept {
    if (LocalList* list = running_locals) {
        link(*list);
    }
}

void LocalLink::link(LocalList& list) noexcept {
    list_ = &list;
    prev_ = nullptr;
    next_ = list.head_;
    if (next_ != nullptr) {
        next_->prev_ = this;
    }
    list.head_ = this;
}

void LocalLink::delist() noexcept {
    if (list_ == nullptr) {
        return;
    }
    (prev_ != nullptr ? prev_->next_ : list_->head_) = next_;
    if (next_ != nullptr) {
        next_->prev_ = prev_;
    }
    list_ = nullptr;
    prev_ = next_ = nullptr;
}

}  // namespace detail

// `T`: py::object, or a pybind11 type such as py::dict or py::list for its methods.
template <class T = py::object>
class Local : public T, public detail::LocalLink {
  public:
    Local() noexcept : T(), LocalLink(this) {}
    Local(T value) noexcept : T(std::move(value)), LocalLink(this) {}
    template <class V>
        requires(!std::is_base_of_v<T, std::remove_cvref_t<V>> && std::is_constructible_v<T, V&&>)
    Local(V&& value) : T(std::forward<V>(value)), LocalLink(this) {}
    Local(const Local& other) noexcept : T(other), LocalLink(this) {}
    Local(Local&& other) noexcept : T(std::move(static_cast<T&>(other))), LocalLink(this) {}

    // Assignment changes the value only: the registration stays with the frame.
    Local& operator=(const Local& other) {
        T::operator=(static_cast<const T&>(other));
        return *this;
    }
    Local& operator=(Local&& other) noexcept {
        T::operator=(std::move(static_cast<T&>(other)));
        return *this;
    }
    template <class V>
        requires std::is_constructible_v<T, V&&>
    Local& operator=(V&& value) {
        T::operator=(T(std::forward<V>(value)));
        return *this;
    }
};

template <class V>
Local(V&&) -> Local<py::object>;

}  // namespace loom
