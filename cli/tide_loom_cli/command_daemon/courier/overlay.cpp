// The request's environment for the length of one forwarded command: its variables in
// os.environ, its PYTHONPATH entries on sys.path, the first sitecustomize.py along that path run
// once; all put back afterwards.
#include "courier.hpp"

namespace courier {
namespace {

// `{str(k): str(v) for k, v in values.items() if v is not None}`
py::dict overlay_env(const py::object& values) {
    py::dict env;
    for (py::handle item : values.attr("items")()) {
        auto [key, value] = loom::unpack<2>(item);
        if (!value.is_none()) {
            env[loom::to_str(key)] = loom::to_str(value);
        }
    }
    return env;
}

// `[e for e in value.split(os.pathsep) if e]`
py::list path_entries(const loom::Scope& g, const py::object& value) {
    py::list entries;
    for (py::handle entry : value.attr("split")(g.attr(g["os"], "pathsep"))) {
        if (loom::truthy(entry)) {
            entries.append(entry);
        }
    }
    return entries;
}

// set(modules): the names imported so far.
py::set names_of(const py::object& modules) {
    PyObject* names = PySet_New(modules.ptr());
    if (names == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::set>(names);
}

// One applied overlay: what it changed, what it saved to put back, and the lock it holds.
class Overlay {
  public:
    Overlay(loom::Scope g, py::dict env) : g_(std::move(g)), env_(std::move(env)) {}

    // Takes the lock, saves, then applies; on failure puts back what it changed and lets go of
    // the lock before the error goes on.
    void enter() {
        lock_ = g_["_ENV_OVERLAY_LOCK"];
        lock_.attr("acquire")();
        bool saved = false;
        bool applied = false;
        loom::try_finally(
            [&] {
                save();
                saved = true;
                apply();
                applied = true;
            },
            [&] {
                if (applied) {
                    return;
                }
                if (saved) {
                    leave();
                } else {
                    lock_.attr("release")();
                }
            });
    }

    // Puts back the search path and the variables the overlay named, forgets the modules the
    // request's own path entries brought in, then lets go of the lock whatever happened.
    void leave() {
        loom::try_finally(
            [&] {
                py::object path = g_.attr(g_["sys"], "path");
                if (PySequence_SetSlice(path.ptr(), 0, PY_SSIZE_T_MAX, previous_path_.ptr()) < 0) {
                    throw py::error_already_set();
                }
                py::object environ = g_.attr(g_["os"], "environ");
                for (auto [key, value] : previous_) {  // in the overlay's order
                    if (value.is_none()) {
                        environ.attr("pop")(key, py::none());
                    } else {
                        environ[key] = value;
                    }
                }
                forget_request_modules();
            },
            [&] { lock_.attr("release")(); });
    }

  private:
    void save() {
        py::object environ = g_.attr(g_["os"], "environ");
        for (auto [key, value] : env_) {
            previous_[key] = environ.attr("get")(key);
        }
        previous_path_ = loom::to_list(g_.attr(g_["sys"], "path"));
        modules_before_ = names_of(g_.attr(g_["sys"], "modules"));
        request_entries_ = new_entries();
    }

    void apply() {
        g_.attr(g_["os"], "environ").attr("update")(env_);
        py::object pythonpath = env_.attr("get")(g_.name("PYTHONPATH"));
        g_["_apply_request_pythonpath"](pythonpath);
    }

    // Absolute forms of the request's path entries that are not on the search path yet: the
    // ones the overlay puts there.
    py::list new_entries() {
        py::list entries;
        py::object pythonpath = env_.attr("get")(g_.name("PYTHONPATH"));
        if (!loom::truthy(pythonpath)) {
            return entries;
        }
        py::object abspath = g_.attr(g_["os"], "path").attr("abspath");
        for (py::handle entry : path_entries(g_, pythonpath)) {
            if (!loom::contains(previous_path_, entry)) {
                entries.append(abspath(entry));
            }
        }
        return entries;
    }

    // A module first imported during the overlay from one of the request's own entries is
    // dropped, so the next request cannot run this request's code.
    void forget_request_modules() {
        if (request_entries_.empty()) {
            return;
        }
        py::object modules = g_.attr(g_["sys"], "modules");
        py::object os_path = g_.attr(g_["os"], "path");
        py::object abspath = os_path.attr("abspath");
        py::object commonpath = os_path.attr("commonpath");
        for (py::handle item : loom::to_list(modules.attr("items")())) {
            auto [name, module] = loom::unpack<2>(item);
            if (loom::contains(modules_before_, name)) {
                continue;
            }
            // getattr(module, "__file__", None)
            loom::Outcome file =
                loom::try_call([&]() -> py::object { return module.attr("__file__"); });
            file.reraise_unless(PyExc_AttributeError);
            if (file.failed() || !PyUnicode_Check(file.value().ptr())) {
                continue;
            }
            py::object where = abspath(file.value());
            for (py::handle entry : request_entries_) {
                if (commonpath(py::make_tuple(entry, where)).equal(entry)) {
                    modules.attr("pop")(name, py::none());
                    break;
                }
            }
        }
    }

    loom::Scope g_;
    py::dict env_;
    py::object lock_;
    py::dict previous_;
    py::list previous_path_;
    py::set modules_before_;
    py::list request_entries_;
};

loom::Gen temporary_env(loom::Scope g, py::object values) {
    if (!PyDict_Check(values.ptr()) || !loom::truthy(values)) {
        co_yield py::none();
        co_return;
    }
    Overlay overlay(g, overlay_env(values));
    overlay.enter();
    try {
        co_yield py::none();
    } catch (py::error_already_set& err) {
        // Also GeneratorExit and every other exception thrown in: put back, then let it go on.
        loom::Handling handling(err);
        overlay.leave();
        throw;
    }
    overlay.leave();
}

// `_temporary_env = contextlib.contextmanager(_temporary_env)`
void define_temporary_env(const loom::Module& m) {
    const loom::Scope& g = m.scope();
    py::object generator =
        loom::function(g, {.name = "_temporary_env", .params = {loom::arg("values").ann("object")}},
                       temporary_env);
    m.bind("_temporary_env", g.attr(g["contextlib"], "contextmanager")(generator));
}
LOOM_BIND("_temporary_env", define_temporary_env);

void apply_request_pythonpath(loom::Scope g, py::object value) {
    if (!loom::truthy(value)) {
        return;
    }
    py::list entries = path_entries(g, value);
    py::object path = g.attr(g["sys"], "path");
    for (Py_ssize_t i = py::len(entries) - 1; i >= 0; --i) {
        py::object entry = entries[static_cast<size_t>(i)];
        if (!loom::contains(path, entry)) {
            path.attr("insert")(0, entry);
        }
    }
    for (py::handle entry : entries) {
        py::object candidate = g["Path"](entry) / py::str("sitecustomize.py");
        if (loom::truthy(candidate.attr("is_file")())) {
            g.attr(g["runpy"], "run_path")(loom::to_str(candidate), "run_name"_a = "sitecustomize");
            return;
        }
    }
}
LOOM_DEF("_apply_request_pythonpath", apply_request_pythonpath,
         .params = {loom::arg("value").ann("str | None")}, .returns = "None");

}  // namespace
}  // namespace courier
