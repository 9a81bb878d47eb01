// The levels of a chain of C++ coroutines and their frames, as Python shows a chain of
// coroutines: each level answers cr_await with the next one and cr_frame with an object whose
// f_lineno is the line of its current co_await. Levels are made on demand; they name the
// coroutine object and an anchor of their frame, which tells once the frame is gone (a level's
// next level is one step down from its own frame: walking a chain is linear). A frame kept after
// its coroutine ended keeps its code and its last line, as a Python frame does.
#include "coro_views.hpp"

#include "loom/runtime.hpp"
#include "source_code.hpp"

#include <frameobject.h>

#include <string>
#include <utility>

namespace loom::detail {
namespace {

struct ViewObject {
    PyObject ob_base;
    PyObject* coroutine;  // the coroutine object running the chain
    FrameAnchor* anchor;  // the level's frame
    PyObject* frame;      // a level's cr_frame, made once (levels only)
    PyObject* code;       // a frame's f_code, made with it (frames only)
    bool top;             // the coroutine's own frame, whose code is its function's
};

PyTypeObject* level_type = nullptr;
PyTypeObject* frame_type = nullptr;

ViewObject* as_view(PyObject* self) {
    return reinterpret_cast<ViewObject*>(self);
}

// The frame a view shows; nullptr once it is gone.
FramePromise* frame_of(const ViewObject* view) noexcept {
    if (view->coroutine == nullptr || running_promise(view->coroutine) == nullptr) {
        return nullptr;
    }
    return view->anchor->frame;
}

// The level's code: the loom function's own at the top, else one naming the C++ function.
PyObject* code_at(const ViewObject* view) {
    PyObject* origin = origin_of(view->coroutine);
    if (view->top && origin != nullptr) {
        PyObject* code = as_function(origin)->code->traceback_code;
        if (code != nullptr) {
            return Py_NewRef(code);
        }
    }
    FramePromise* frame = frame_of(view);
    if (frame == nullptr || frame->function_name().empty()) {
        Py_RETURN_NONE;
    }
    std::string name(frame->function_name());
    return reinterpret_cast<PyObject*>(
        new_source_code(frame->file_name(), name.c_str(), static_cast<int>(frame->made_line())));
}

// A view of the frame `anchor` holds, which lives while the view is made.
PyObject* new_view(PyTypeObject* type, PyObject* coroutine, FrameAnchor* anchor, bool top) {
    ViewObject* view = PyObject_GC_New(ViewObject, type);
    if (view == nullptr) {
        return nullptr;
    }
    view->coroutine = Py_NewRef(coroutine);
    view->anchor = anchor;
    ++anchor->holders;
    view->frame = nullptr;
    view->code = nullptr;
    view->top = top;
    PyObject_GC_Track(view);
    if (type == frame_type) {
        view->code = code_at(view);
        if (view->code == nullptr) {
            Py_DECREF(view);
            return nullptr;
        }
    }
    return reinterpret_cast<PyObject*>(view);
}

int view_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_view(self)->coroutine);
    Py_VISIT(as_view(self)->frame);
    Py_VISIT(as_view(self)->code);
    return 0;
}

int view_clear(PyObject* self) {
    Py_CLEAR(as_view(self)->coroutine);
    Py_CLEAR(as_view(self)->frame);
    Py_CLEAR(as_view(self)->code);
    return 0;
}

void view_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    view_clear(self);
    if (FrameAnchor* anchor = std::exchange(as_view(self)->anchor, nullptr)) {
        release_anchor(anchor);
    }
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

bool gone(PyObject* self) {
    return frame_of(as_view(self)) == nullptr;
}

// -- a level ----------------------------------------------------------------------------------

PyObject* level_await(PyObject* self, void*) {
    if (gone(self)) {
        Py_RETURN_NONE;
    }
    return awaited_by(as_view(self)->coroutine, frame_of(as_view(self)));
}

PyObject* level_frame(PyObject* self, void*) {
    ViewObject* view = as_view(self);
    if (gone(self)) {
        Py_RETURN_NONE;
    }
    if (view->frame == nullptr) {
        view->frame = new_view(frame_type, view->coroutine, view->anchor, view->top);
    }
    return Py_XNewRef(view->frame);
}

PyObject* level_code(PyObject* self, void*) {
    if (gone(self)) {
        Py_RETURN_NONE;
    }
    return code_at(as_view(self));
}

PyObject* level_name(PyObject* self, void*) {
    FramePromise* frame = frame_of(as_view(self));
    std::string_view name = frame != nullptr ? frame->function_name() : std::string_view();
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* level_running(PyObject* self, void*) {
    return PyBool_FromLong(!gone(self) && is_running(as_view(self)->coroutine));
}

PyObject* level_suspended(PyObject* self, void*) {
    return PyBool_FromLong(!gone(self) && !is_running(as_view(self)->coroutine));
}

PyObject* level_repr(PyObject* self) {
    PyObject* name = level_name(self, nullptr);
    if (name == nullptr) {
        return nullptr;
    }
    PyObject* text = PyUnicode_FromFormat("<coroutine level %U at %p>", name, self);
    Py_DECREF(name);
    return text;
}

PyGetSetDef level_getset[] = {
    {"__name__", level_name, nullptr, nullptr, nullptr},
    {"__qualname__", level_name, nullptr, nullptr, nullptr},
    {"cr_await", level_await, nullptr, nullptr, nullptr},
    {"cr_frame", level_frame, nullptr, nullptr, nullptr},
    {"cr_code", level_code, nullptr, nullptr, nullptr},
    {"cr_running", level_running, nullptr, nullptr, nullptr},
    {"cr_suspended", level_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// -- a frame ----------------------------------------------------------------------------------

PyObject* frame_code(PyObject* self, void*) {
    PyObject* code = as_view(self)->code;
    return Py_NewRef(code != nullptr ? code : Py_None);
}

// The line of the co_await it is suspended in, or was last; before any, the first line, as a
// Python frame that has not run shows.
PyObject* frame_line(PyObject* self, void*) {
    const ViewObject* view = as_view(self);
    FramePromise* frame = frame_of(view);
    unsigned line = 0;
    if (frame != nullptr) {
        line = frame->awaiting_line();
    } else if (view->anchor != nullptr) {
        line = view->anchor->last_line;
    }
    if (line != 0) {
        return PyLong_FromUnsignedLong(line);
    }
    if (view->code == nullptr || view->code == Py_None) {
        Py_RETURN_NONE;
    }
    return PyObject_GetAttrString(view->code, "co_firstlineno");
}

PyObject* frame_globals(PyObject* self, void*) {
    ViewObject* view = as_view(self);
    PyObject* origin = view->coroutine != nullptr ? origin_of(view->coroutine) : nullptr;
    if (view->top && origin != nullptr && as_function(origin)->globals != nullptr) {
        return Py_NewRef(as_function(origin)->globals);
    }
    return PyDict_New();
}

PyObject* frame_locals(PyObject*, void*) {
    return PyDict_New();  // C++ locals have no Python names
}

PyObject* frame_back(PyObject*, void*) {
    Py_RETURN_NONE;  // as for a suspended Python coroutine
}

// No bytecode ran: -1, which tells inspect to take the position from f_lineno.
PyObject* frame_lasti(PyObject*, void*) {
    return PyLong_FromLong(-1);
}

// A frame to isinstance, so that inspect (getframeinfo, getouterframes, getsourcefile) takes it
// as one; the C API's frame checks still see the view's own type.
PyObject* frame_class(PyObject*, void*) {
    return Py_NewRef(reinterpret_cast<PyObject*>(&PyFrame_Type));
}

// frame.clear(), as the interpreter's: a frame that ended has nothing to drop (its code and line
// stay); one running refuses; the coroutine's own frame, suspended or not started, finalizes the
// coroutine (closes it, or warns that it was never awaited). A level below is a C++ frame its
// chain owns, which cannot be closed alone.
PyObject* frame_clear_method(PyObject* self, PyObject*) {
    const ViewObject* view = as_view(self);
    if (gone(self)) {
        Py_RETURN_NONE;
    }
    if (is_running(view->coroutine)) {
        PyErr_SetString(PyExc_RuntimeError, "cannot clear an executing frame");
        return nullptr;
    }
    if (!view->top) {
        PyErr_SetString(PyExc_RuntimeError, "cannot clear a suspended frame");
        return nullptr;
    }
    PyObject* coroutine = Py_NewRef(view->coroutine);
    finalize_coroutine(coroutine);
    Py_DECREF(coroutine);
    Py_RETURN_NONE;
}

PyMethodDef frame_methods[] = {
    {"clear", frame_clear_method, METH_NOARGS, "clear() -> drop what the frame holds"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef frame_getset[] = {
    {"f_lineno", frame_line, nullptr, nullptr, nullptr},
    {"f_code", frame_code, nullptr, nullptr, nullptr},
    {"f_globals", frame_globals, nullptr, nullptr, nullptr},
    {"f_locals", frame_locals, nullptr, nullptr, nullptr},
    {"f_back", frame_back, nullptr, nullptr, nullptr},
    {"f_lasti", frame_lasti, nullptr, nullptr, nullptr},
    {"__class__", frame_class, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr unsigned int view_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                    Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Slot level_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(view_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(view_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(level_repr)},
    {Py_tp_getset, level_getset},
    {0, nullptr},
};
PyType_Slot frame_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(view_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(view_clear)},
    {Py_tp_getset, frame_getset},
    {Py_tp_methods, frame_methods},
    {0, nullptr},
};
PyType_Spec level_shape = {"loom.coroutine_level", sizeof(ViewObject), 0, view_flags, level_slots};
PyType_Spec frame_shape = {"loom.frame", sizeof(ViewObject), 0, view_flags, frame_slots};

void replace(PyTypeObject*& slot, py::module_& m, PyType_Spec* shape) {
    PyObject* made = PyType_FromModuleAndSpec(m.ptr(), shape, nullptr);
    if (made == nullptr) {
        throw py::error_already_set();
    }
    Py_XDECREF(std::exchange(slot, reinterpret_cast<PyTypeObject*>(made)));
}

}  // namespace

PyObject* awaited_by(PyObject* coroutine, FramePromise* frame) {
    if (frame == nullptr) {
        Py_RETURN_NONE;
    }
    if (frame->child_ != nullptr) {
        return new_view(level_type, coroutine, frame->child_->anchor(), false);
    }
    if (frame->delegate_) {
        return frame->delegate_.inc_ref().ptr();
    }
    Py_RETURN_NONE;
}

PyObject* new_frame_view(PyObject* coroutine) {
    return new_view(frame_type, coroutine, running_promise(coroutine)->anchor(), true);
}

void init_view_types(py::module_ m) {
    replace(level_type, m, &level_shape);
    replace(frame_type, m, &frame_shape);
}

}  // namespace loom::detail
