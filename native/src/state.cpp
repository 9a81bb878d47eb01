// State objects: a C++ struct inside a Python object whose references the GC visits.
#include "loom/state.hpp"

#include <stdexcept>
#include <utility>

#include "loom/cleanup.hpp"

namespace loom {

// Gives the box's GC slots a way into State's own traverse and clear.
struct StateAccess {
    static int traverse(const State& s, visitproc visit, void* arg) {
        return s.traverse(visit, arg);
    }
    static void clear(State& s) noexcept { s.clear(); }
};

namespace detail {
namespace {

// Per-thread handshake: arm_state_construction sets the flag, the next State built on this thread
// clears it and becomes `constructing`, and each Ref built while `constructing` is set registers
// with that State until end_state_construction.
thread_local bool construction_armed = false;
thread_local State* constructing = nullptr;

PyTypeObject* state_type = nullptr;

struct StateBox {
    PyObject_HEAD State* state;
};

StateBox* as_box(PyObject* self) {
    return reinterpret_cast<StateBox*>(self);
}

int box_traverse(PyObject* self, visitproc visit, void* arg) {
    // The box's type is a heap type whose reference each instance holds (box_dealloc drops it), so
    // the GC must see it too.
    Py_VISIT(Py_TYPE(self));
    State* state = as_box(self)->state;
    return state ? StateAccess::traverse(*state, visit, arg) : 0;
}

int box_clear(PyObject* self) {
    if (State* state = as_box(self)->state) {
        StateAccess::clear(*state);
    }
    return 0;
}

void box_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    // The pointer is nulled before the delete, so box_traverse and box_clear, which skip a null
    // state, never reach a deleted one.
    delete std::exchange(as_box(self)->state, nullptr);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot box_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(box_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(box_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc)},
    {0, nullptr},
};

PyType_Spec box_shape = {
    "loom.State",
    sizeof(StateBox),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    box_slots,
};

}  // namespace

void arm_state_construction() noexcept {
    construction_armed = true;
    constructing = nullptr;
}

void end_state_construction() noexcept {
    construction_armed = false;
    constructing = nullptr;
}

State* state_under_construction() noexcept {
    return constructing;
}

py::object box_state(State* state) {
    // Takes ownership of `state`: on every failure it is deleted before the throw.
    if (state_type == nullptr) {
        delete state;
        throw std::logic_error("loom::make_state used before the module body ran");
    }
    StateBox* box = PyObject_GC_New(StateBox, state_type);
    if (box == nullptr) {
        delete state;
        throw py::error_already_set();
    }
    box->state = state;
    state->box_ = reinterpret_cast<PyObject*>(box);
    // Tracked only once `state` and its back pointer are set, so a collection never traverses a
    // half-filled box.
    PyObject_GC_Track(box);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(box));
}

State* state_in_box(PyObject* box) noexcept {
    return as_box(box)->state;
}

void init_state_type(py::module_ m) {
    PyObject* made = PyType_FromModuleAndSpec(m.ptr(), &box_shape, nullptr);
    if (made == nullptr) {
        throw py::error_already_set();
    }
    // Running the module body again replaces the type and releases the one kept before.
    Py_XDECREF(std::exchange(state_type, reinterpret_cast<PyTypeObject*>(made)));
}

}  // namespace detail

Ref::Ref() : py::object(py::none()) {
    if (State* state = detail::state_under_construction()) {
        state->refs_.push_back(this);
    }
}

State::State(Scope scope) : g(std::move(scope)) {
    // Only the first State after arming claims the slot; a State built later in the same
    // construction leaves it alone.
    if (detail::construction_armed) {
        detail::construction_armed = false;
        detail::constructing = this;
    }
}

int State::traverse(visitproc visit, void* arg) const {
    Py_VISIT(static_cast<const py::object&>(g).ptr());
    for (const py::object* ref : refs_) {
        Py_VISIT(ref->ptr());
    }
    for (const CleanupStack* stack : stacks_) {
        // A nonzero answer from a visit is passed up at once, as Py_VISIT does for the refs above.
        if (int failed = stack->traverse(visit, arg)) {
            return failed;
        }
    }
    return 0;
}

void State::clear() noexcept {
    // None rather than null: code still holding the state reads a value, never a null handle.
    for (py::object* ref : refs_) {
        *ref = py::none();
    }
    for (CleanupStack* stack : stacks_) {
        stack->clear();
    }
}

}  // namespace loom
