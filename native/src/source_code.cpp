// The path of C++ source in a code object is a str of its own type: inspect.getsource() of a
// toolkit frame or code would otherwise read the .cpp file as Python and fail to tokenize it
// (tokenize.TokenError, which ends a pdb session at `ll`), where any other code without Python
// source gives OSError. inspect takes a file whose name ends in an extension module's suffix
// (importlib.machinery.EXTENSION_SUFFIXES) for such code, so the path's endswith answers true
// for those suffixes, as the module's own file would; every other question about the text is
// str's, and the path pickles as a plain str.
#include "source_code.hpp"

#include <array>
#include <utility>
#include <vector>

namespace loom::detail {
namespace py = pybind11;
namespace {

PyTypeObject* source_path_type = nullptr;

// 1 when `suffix` (a str) is an extension module's file suffix, 0 when not, -1 on an error.
int extension_suffix(PyObject* suffix) {
    PyObject* machinery = PyImport_ImportModule("importlib.machinery");
    if (machinery == nullptr) {
        return -1;
    }
    PyObject* suffixes = PyObject_GetAttrString(machinery, "EXTENSION_SUFFIXES");
    Py_DECREF(machinery);
    if (suffixes == nullptr) {
        return -1;
    }
    int found = PySequence_Contains(suffixes, suffix);
    Py_DECREF(suffixes);
    return found;
}

// Whether endswith(suffix) names an extension suffix: one, or one of a tuple.
int asks_for_extension(PyObject* suffix) {
    if (PyUnicode_Check(suffix)) {
        return extension_suffix(suffix);
    }
    if (!PyTuple_Check(suffix)) {
        return 0;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(suffix); ++i) {
        PyObject* item = PyTuple_GET_ITEM(suffix, i);
        int found = PyUnicode_Check(item) ? extension_suffix(item) : 0;
        if (found != 0) {
            return found;
        }
    }
    return 0;
}

PyObject* source_path_endswith(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs == 1) {
        int found = asks_for_extension(args[0]);
        if (found < 0) {
            return nullptr;
        }
        if (found == 1) {
            Py_RETURN_TRUE;
        }
    }
    std::vector<PyObject*> called{self};  // str's own answer, and its errors
    called.insert(called.end(), args, args + nargs);
    PyObject* endswith =
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), "endswith");
    if (endswith == nullptr) {
        return nullptr;
    }
    PyObject* result = PyObject_Vectorcall(endswith, called.data(), called.size(), nullptr);
    Py_DECREF(endswith);
    return result;
}

PyObject* source_path_reduce(PyObject* self, PyObject*) {
    PyObject* text = PyUnicode_FromObject(self);  // a plain str
    if (text == nullptr) {
        return nullptr;
    }
    return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(&PyUnicode_Type), text);
}

PyMethodDef source_path_methods[] = {
    {"endswith", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(source_path_endswith)),
     METH_FASTCALL,
     "str.endswith, true as well for an extension module's suffix: the file holds no Python "
     "source"},
    {"__reduce__", source_path_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot source_path_slots[] = {
    {Py_tp_methods, source_path_methods},
    {Py_tp_doc, const_cast<char*>("The path of a C++ source file, named by a code object.")},
    {0, nullptr},
};
PyType_Spec source_path_shape = {"loom.source_path", 0, 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, source_path_slots};

}  // namespace

void init_source_path_type(py::module_ m) {
    PyObject* made = PyType_FromModuleAndSpec(m.ptr(), &source_path_shape,
                                              reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (made == nullptr) {
        throw py::error_already_set();
    }
    Py_XDECREF(std::exchange(source_path_type, reinterpret_cast<PyTypeObject*>(made)));
}

PyCodeObject* new_source_code(const char* file, const char* name, int line) noexcept {
    PyCodeObject* code = PyCode_NewEmpty(file, name, line);
    if (code == nullptr || source_path_type == nullptr) {
        return code;
    }
    PyObject* text = PyUnicode_DecodeFSDefault(file);
    PyObject* path = text != nullptr
                         ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(source_path_type), text)
                         : nullptr;
    Py_XDECREF(text);
    PyObject* method = path != nullptr ? PyUnicode_FromString("replace") : nullptr;
    PyObject* keyword = method != nullptr ? Py_BuildValue("(s)", "co_filename") : nullptr;
    PyObject* named = nullptr;
    if (keyword != nullptr) {
        std::array<PyObject*, 2> args{reinterpret_cast<PyObject*>(code), path};
        named = PyObject_VectorcallMethod(method, args.data(), 1, keyword);
    }
    Py_XDECREF(keyword);
    Py_XDECREF(method);
    Py_XDECREF(path);
    Py_DECREF(code);
    return reinterpret_cast<PyCodeObject*>(named);
}

}  // namespace loom::detail
