// Per-call state of a multi-step coroutine, kept inside a Python object so the garbage collector
// sees every Python reference it holds (a C++ struct behind a raw pointer would hide them, and
// an abandoned task whose state points back at it would never be collected).
//
//     struct Start : loom::State {
//         Start(loom::Scope g, py::object service) : State(std::move(g)) { self = service; }
//         loom::Ref self;              // None until set
//         loom::Ref kernel_path;
//         bool needs_gateway = false;  // plain C++ values as usual
//         loom::CleanupStack undo;     // see cleanup.hpp
//     };
//
//     auto f = loom::make_state<Start>(g, service);  // loom::StateRef<Start>, a py::object
//     py::object result = co_await plan(f);         // steps take the StateRef by value
//     f->kernel_path = ...;
//
// Every loom::Ref and loom::CleanupStack member is registered while make_state constructs the
// struct; a Ref anywhere else is a plain py::object. Any other member holding a Python value
// (py::object, a container of them) is out of the collector's sight: scripts/check-coroutine-locals
// refuses it in module code.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "loom/local.hpp"
#include "loom/scope.hpp"

namespace loom {
namespace py = pybind11;

class CleanupStack;
class State;

namespace detail {
// make_state arms the construction; the State constructor claims it, so the members
// constructed next register with that state; the end disarms it.
void arm_state_construction() noexcept;
void end_state_construction() noexcept;
State* state_under_construction() noexcept;
py::object box_state(State* state);  // takes ownership of `state`
State* state_in_box(PyObject* box) noexcept;
void init_state_type(py::module_ m);
}  // namespace detail

// A Python reference member of a State, None until set.
class Ref : public py::object {
  public:
    Ref();
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref& other) {
        py::object::operator=(static_cast<const py::object&>(other));
        return *this;
    }
    Ref& operator=(py::object value) {
        py::object::operator=(std::move(value));
        return *this;
    }
};

class State {
  public:
    explicit State(Scope scope);
    virtual ~State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The scope of the function that made the state: module names, imports, closures.
    const Scope g;

    // The Python object holding this state (borrowed; valid while the state lives).
    py::handle box() const noexcept { return box_; }

  private:
    friend class Ref;
    friend class CleanupStack;
    friend py::object detail::box_state(State*);
    friend struct StateAccess;

    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept;

    std::vector<py::object*> refs_;
    std::vector<CleanupStack*> stacks_;
    PyObject* box_ = nullptr;
};

// A reference to a State's Python object, with access to the struct. A Local: a copy kept by a
// coroutine (a parameter, a capture of an async_with body) is visible to the garbage collector.
template <class T>
class StateRef : public Local<> {
  public:
    StateRef() = default;
    T* operator->() const { return static_cast<T*>(detail::state_in_box(ptr())); }
    T& operator*() const { return *operator->(); }

  private:
    template <class U, class... A>
    friend StateRef<U> make_state(A&&... args);
    explicit StateRef(py::object box) : Local<>(std::move(box)) {}
};

// Constructs T (its first constructor argument is the Scope) inside a new Python object.
template <class T, class... A>
StateRef<T> make_state(A&&... args) {
    static_assert(std::is_base_of_v<State, T>, "make_state<T>: T derives from loom::State");
    struct Construction {
        Construction() { detail::arm_state_construction(); }
        ~Construction() { detail::end_state_construction(); }
    };
    T* state;
    {
        Construction construction;
        state = new T(std::forward<A>(args)...);
    }
    return StateRef<T>(detail::box_state(state));
}

}  // namespace loom
