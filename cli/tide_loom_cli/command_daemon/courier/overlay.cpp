// The request's environment for the length of one forwarded command: its variables in
// os.environ, its PYTHONPATH entries on sys.path, the first sitecustomize.py along that path run
// once; all put back afterwards. Every forwarded command holds the daemon's request-environment
// lock, with variables or without.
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

// The directories a module was found through: its top-level package's parent, reached from
// the module's own file (or, for a namespace package, from each directory of its path).
py::list found_through(const loom::Scope& g, const py::object& name, const py::object& module) {
    py::list roots;
    py::object os_path = g.attr(g["os"], "path");
    py::object dirname = os_path.attr("dirname");
    py::object abspath = os_path.attr("abspath");
    Py_ssize_t depth = py::len(name.attr("split")("."));
    py::object file = g.attr_or(module, "__file__", py::none());
    py::object package_path = g.attr_or(module, "__path__", py::none());
    py::list starts;
    Py_ssize_t levels = 0;
    if (loom::is_str(file)) {
        starts.append(dirname(abspath(file)));
        // A package's file lies in its own directory, a module's beside it.
        levels = package_path.is_none() ? depth - 1 : depth;
    } else if (!package_path.is_none()) {
        for (py::handle directory : package_path) {
            if (loom::is_str(directory)) {
                starts.append(abspath(directory));
            }
        }
        levels = depth;
    }
    for (py::handle start : starts) {
        py::object root = py::reinterpret_borrow<py::object>(start);
        for (Py_ssize_t i = 0; i < levels; ++i) {
            root = dirname(root);
        }
        roots.append(root);
    }
    return roots;
}

// One forwarded command's hold on the process: the lock always, and when the request brings
// variables, the overlay of them with what it saved to put back. Its Python values are Locals:
// the generator keeps it across its yield, where the garbage collector sees them.
class Overlay {
  public:
    // `env` is None for a request without variables: its command still runs alone.
    Overlay(const loom::Scope& g, py::object env) : g_(g), env_(std::move(env)) {}

    // Takes the lock, saves, then applies; on failure puts back what it changed and lets go of
    // the lock before the error goes on.
    void enter() {
        lock_ = g_["_ENV_OVERLAY_LOCK"];
        lock_.attr("acquire")();
        if (env_.is_none()) {
            return;
        }
        loom::on_failure([&] { save(); }, [&] { lock_.attr("release")(); });
        loom::on_failure([&] { apply(); }, [&] { leave(); });
    }

    // Puts back the search path and the variables the overlay named, forgets the modules the
    // request's own path entries brought in, then lets go of the lock whatever happened.
    void leave() {
        loom::try_finally(
            [&] {
                if (!env_.is_none()) {
                    restore();
                }
            },
            [&] { lock_.attr("release")(); });
    }

  private:
    void save() {
        py::object environ = g_.attr(g_["os"], "environ");
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(env_)) {
            previous_[key] = environ.attr("get")(key);
        }
        previous_path_ = loom::to_list(g_.attr(g_["sys"], "path"));
        modules_before_ = loom::to_set(g_.attr(g_["sys"], "modules"));
        request_entries_ = new_entries();
    }

    void apply() {
        g_.attr(g_["os"], "environ").attr("update")(env_);
        py::object pythonpath = env_.attr("get")(g_.name("PYTHONPATH"));
        g_["_apply_request_pythonpath"](pythonpath);
    }

    void restore() {
        py::object path = g_.attr(g_["sys"], "path");
        path[py::slice()] = previous_path_;  // sys.path[:] = previous_path
        py::object environ = g_.attr(g_["os"], "environ");
        for (auto [key, value] : previous_) {  // in the overlay's order
            if (value.is_none()) {
                environ.attr("pop")(key, py::none());
            } else {
                environ[key] = value;
            }
        }
        forget_request_modules();
    }

    // Absolute forms of the request's path entries that name no directory already on the
    // search path, however spelled ("site-packages/" is the daemon's "site-packages").
    py::set new_entries() {
        py::set entries;
        py::object pythonpath = env_.attr("get")(g_.name("PYTHONPATH"));
        if (!loom::truthy(pythonpath)) {
            return entries;
        }
        py::object abspath = g_.attr(g_["os"], "path").attr("abspath");
        py::set daemon_entries;
        for (py::handle entry : previous_path_) {
            if (loom::is_str(entry)) {
                daemon_entries.add(abspath(entry));
            }
        }
        for (py::handle entry : path_entries(g_, pythonpath)) {
            py::object absolute = abspath(entry);
            if (!loom::contains(daemon_entries, absolute)) {
                entries.add(absolute);
            }
        }
        return entries;
    }

    // A module first imported during the overlay and found through one of the request's own
    // entries is dropped, so the next request cannot run this request's code. A daemon module
    // imported meanwhile was found through a daemon entry and stays, however wide the
    // request's entries are ("/", the virtual environment).
    void forget_request_modules() {
        if (request_entries_.empty()) {
            return;
        }
        py::object modules = g_.attr(g_["sys"], "modules");
        for (py::handle item : loom::to_list(modules.attr("items")())) {
            auto [name, module] = loom::unpack<2>(item);
            if (loom::contains(modules_before_, name) || !loom::is_str(name)) {
                continue;
            }
            for (py::handle root : found_through(g_, name, module)) {
                if (loom::contains(request_entries_, root)) {
                    modules.attr("pop")(name, py::none());
                    break;
                }
            }
        }
    }

    const loom::Scope& g_;
    loom::Local<> env_;
    loom::Local<> lock_;
    loom::Local<py::dict> previous_;
    loom::Local<py::list> previous_path_;
    loom::Local<py::set> modules_before_;
    loom::Local<py::set> request_entries_;
};

loom::Gen temporary_env(loom::Scope g, py::object values) {
    bool overlaid = loom::is_dict(values) && loom::truthy(values);
    Overlay overlay(g, overlaid ? py::object(overlay_env(values)) : py::object(py::none()));
    overlay.enter();
    co_yield loom::yield_finally(py::none(), [&] { overlay.leave(); });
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
