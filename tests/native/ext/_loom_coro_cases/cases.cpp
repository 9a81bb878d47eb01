// C++ coroutines and generators the toolkit tests drive from Python.
#include "cases.hpp"

#include <stdexcept>
#include <string>

namespace {

using namespace pybind11::literals;
using loom::Coro;
using loom::Gen;

py::str error_name(const py::error_already_set& e) {
    return py::str(py::type::handle_of(e.value()).attr("__name__"));
}

py::str tagged(const char* tag, const py::error_already_set& e) {
    return py::str("{} {}").format(tag, error_name(e));
}

Coro await_value(py::object awaitable) {
    py::object result = co_await awaitable;
    co_return result;
}

// Awaits an attribute read into a Local.
Coro await_attribute(py::object owner, py::str name) {
    loom::Local awaitable = owner.attr(name);
    py::object result = co_await awaitable;
    co_return result;
}

// `await owner.name(arg)` and `await fn(arg)`, through loom::call.
Coro await_method(py::object owner, std::string name, py::object arg) {
    py::object result = co_await loom::call_method(owner, name.c_str(), arg);
    co_return result;
}
Coro await_call(py::object fn, py::object arg) {
    py::object result = co_await loom::call(fn, arg, "twice"_a = false);
    co_return result;
}

// Clean-up written the way module code handles errors: an Exception is handled, anything else
// (cancellation, close) is recorded and passed on. `keep` only rides along in the frame.
Coro guarded(py::object awaitable, py::list log, py::object keep) {
    try {
        py::object result = co_await awaitable;
        log.append("done");
        co_return result;
    } catch (py::error_already_set& e) {
        if (!loom::is_exception(e)) {
            log.append(tagged("cleanup", e));
            throw;
        }
        log.append(tagged("handled", e));
    }
    keep = py::none();
    co_return py::str("handled");
}

// Ignores whatever is thrown at its first await (GeneratorExit included) and awaits again.
Coro stubborn(py::object first, py::object second) {
    try {
        py::object result = co_await first;
        co_return result;
    } catch (py::error_already_set&) {
        // deliberately swallowed: this case exists to misbehave
    }
    py::object result = co_await second;
    co_return result;
}

Coro fail_after(py::object awaitable, std::string kind) {
    py::object result = co_await awaitable;
    if (kind == "value_error") {
        throw py::value_error("bad value");
    }
    if (kind == "invalid_argument") {
        throw std::invalid_argument("bad argument");
    }
    if (kind == "out_of_range") {
        throw std::out_of_range("too far");
    }
    if (kind == "runtime_error") {
        throw std::runtime_error("broken");
    }
    if (kind == "stop_iteration") {
        throw py::stop_iteration("stopped");
    }
    if (kind == "python") {
        // The awaited value is the exception instance to raise.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(result.ptr())), result.ptr());
        throw py::error_already_set();
    }
    co_return result;
}

// `depth` C++ coroutines awaiting each other; the innermost awaits `awaitable`, each level adds 1.
Coro chain(py::object awaitable, int depth) {
    if (depth == 0) {
        py::object result = co_await awaitable;
        co_return result;
    }
    py::object inner = co_await chain(awaitable, depth - 1);
    co_return py::int_(inner.cast<long>() + 1);
}

// `guarded` under `depth` C++ coroutines, each logging what passes through it. Only the innermost
// frame holds the arguments: the levels above hand theirs down.
Coro guarded_chain(py::object awaitable, py::list log, py::object keep, int depth) {
    if (depth == 0) {
        py::object result = co_await guarded(std::move(awaitable), log, std::move(keep));
        co_return result;
    }
    try {
        py::object result =
            co_await guarded_chain(std::move(awaitable), log, std::move(keep), depth - 1);
        co_return result;
    } catch (py::error_already_set& e) {
        log.append(py::str("level {} {}").format(depth, error_name(e)));
        throw;
    }
}

// async with make_cm(): await awaitable -- with the manager in an Outcome and make_value()'s
// result in a Local, both kept across the await.
Coro keep_across(py::object make_cm, py::object make_value, py::object awaitable) {
    loom::Outcome made = loom::try_call([&] { return make_cm(); });
    loom::Local kept = make_value();
    auto body = [&](py::object) -> Coro {
        py::object result = co_await awaitable;
        co_return result;
    };
    py::object result = co_await loom::async_with(made.value(), body);
    kept = py::none();
    co_return result;
}

// a, b = make_pair(); await awaitable; return a  -- the bindings kept across the await.
Coro unpack_across(py::object make_pair, py::object awaitable) {
    auto [a, b] = loom::unpack<2>(make_pair());
    py::object result = co_await awaitable;
    co_return py::make_tuple(a, b, result);
}

// Raises `error` in its body, before any await.
Coro raise_at_once(py::object error) {
    if (!error.is_none()) {
        loom::raise(error);
    }
    co_return py::none();
}

// Awaits raise_at_once(error), a C++ coroutine that raises in its body.
Coro await_raiser(py::object error) {
    py::object result = co_await raise_at_once(error);
    co_return result;
}

// Awaits itself without end.
Coro bottomless() {
    py::object result = co_await bottomless();
    co_return result;
}

// async with cm as value: return await body(value)  -- body is a Python callable.
Coro with_python_body(py::object cm, py::object body) {
    py::object result = co_await loom::async_with(cm, body);
    co_return result;
}

// The same with a C++ coroutine body that logs the entered value and awaits `awaitable`.
Coro with_cpp_body(py::object cm, py::object awaitable, py::list log) {
    auto body = [awaitable, log](py::object value) mutable -> Coro {
        log.append(value);
        py::object result = co_await awaitable;
        co_return result;
    };
    py::object result = co_await loom::async_with(cm, body);
    co_return result;
}

Gen managed(py::list log, py::object value, bool suppress) {
    log.append("enter");
    try {
        co_yield value;
    } catch (py::error_already_set& e) {
        log.append(tagged("exit", e));
        if (!suppress || !loom::is_exception(e)) {
            throw;
        }
        co_return;
    }
    log.append("exit");
}

// Yields 0..n-1 and records what each yield got back.
Gen count_up(int n, py::list received) {
    for (int i = 0; i < n; ++i) {
        py::object got = co_yield py::int_(i);
        received.append(got);
    }
}

// Yields what `step()` returns, forever.
Gen repeat_call(py::object step) {
    for (;;) {
        py::object value = step();
        co_yield value;
    }
}

// Ignores the first exception thrown in (GeneratorExit included) and yields again.
Gen stubborn_gen() {
    try {
        co_yield py::none();
    } catch (py::error_already_set&) {
        // deliberately swallowed: this case exists to misbehave
    }
    co_yield py::str("again");
}

// Lets a StopIteration escape after the first yield.
Gen leak_stop() {
    co_yield py::none();
    throw py::stop_iteration("stopped");
}

// A C function (with a vectorcall entry) that breaks the calling convention: a result with an
// error set when `arg` is true, NULL without an error otherwise.
PyObject* misbehave(PyObject*, PyObject* arg) {
    if (PyObject_IsTrue(arg)) {
        PyErr_SetString(PyExc_ValueError, "left set");
        return Py_NewRef(Py_None);
    }
    return nullptr;
}
PyMethodDef misbehave_def{"misbehave", misbehave, METH_O, nullptr};

// More Python parameters than a frame records in place.
Coro hold_eight(py::object a, py::object b, py::object c, py::object d, py::object e, py::object f,
                py::object g, py::object h) {
    co_return py::make_tuple(a, b, c, d, e, f, g, h);
}

}  // namespace

PYBIND11_MODULE(_loom_coro_cases, m) {
    loom::init_coroutine_types(m);

    m.def("reinit_types", [](py::module_ module) { loom::init_coroutine_types(module); });

    m.def("await_value", [](py::object awaitable) {
        return await_value(std::move(awaitable)).into_python("await_value", "await_value");
    });
    m.def("hold_eight", [](py::object a, py::object b, py::object c, py::object d, py::object e,
                           py::object f, py::object g, py::object h) {
        return hold_eight(std::move(a), std::move(b), std::move(c), std::move(d), std::move(e),
                          std::move(f), std::move(g), std::move(h))
            .into_python("hold_eight", "hold_eight");
    });
    m.def("await_attribute", [](py::object owner, py::str name) {
        return await_attribute(std::move(owner), std::move(name))
            .into_python("await_attribute", "await_attribute");
    });
    m.def("await_method", [](py::object owner, std::string name, py::object arg) {
        return await_method(std::move(owner), std::move(name), std::move(arg))
            .into_python("await_method", "await_method");
    });
    m.add_object("misbehave",
                 py::reinterpret_steal<py::object>(PyCFunction_New(&misbehave_def, nullptr)));
    m.def("await_call", [](py::object fn, py::object arg) {
        return await_call(std::move(fn), std::move(arg)).into_python("await_call", "await_call");
    });
    m.def(
        "guarded",
        [](py::object awaitable, py::list log, py::object keep) {
            return guarded(std::move(awaitable), std::move(log), std::move(keep))
                .into_python("guarded", "Cases.guarded");
        },
        py::arg("awaitable"), py::arg("log"), py::arg("keep") = py::none());
    m.def(
        "guarded_chain",
        [](py::object awaitable, py::list log, py::object keep, int depth) {
            return guarded_chain(std::move(awaitable), std::move(log), std::move(keep), depth)
                .into_python("guarded_chain", "guarded_chain");
        },
        py::arg("awaitable"), py::arg("log"), py::arg("keep") = py::none(), py::arg("depth") = 3);
    m.def("keep_across", [](py::object make_cm, py::object make_value, py::object awaitable) {
        return keep_across(std::move(make_cm), std::move(make_value), std::move(awaitable))
            .into_python("keep_across", "keep_across");
    });
    m.def("unpack_across", [](py::object make_pair, py::object awaitable) {
        return unpack_across(std::move(make_pair), std::move(awaitable))
            .into_python("unpack_across", "unpack_across");
    });
    m.def("await_raiser", [](py::object error) {
        return await_raiser(std::move(error)).into_python("await_raiser", "await_raiser");
    });
    m.def("bottomless", [] { return bottomless().into_python("bottomless", "bottomless"); });
    m.def("stubborn", [](py::object first, py::object second) {
        return stubborn(std::move(first), std::move(second)).into_python("stubborn", "stubborn");
    });
    m.def("fail_after", [](py::object awaitable, std::string kind) {
        return fail_after(std::move(awaitable), std::move(kind))
            .into_python("fail_after", "fail_after");
    });
    m.def("chain", [](py::object awaitable, int depth) {
        return chain(std::move(awaitable), depth).into_python("chain", "chain");
    });
    m.def("with_python_body", [](py::object cm, py::object body) {
        return with_python_body(std::move(cm), std::move(body))
            .into_python("with_python_body", "with_python_body");
    });
    m.def("with_cpp_body", [](py::object cm, py::object awaitable, py::list log) {
        return with_cpp_body(std::move(cm), std::move(awaitable), std::move(log))
            .into_python("with_cpp_body", "with_cpp_body");
    });

    m.def("managed", [](py::list log, py::object value, bool suppress) {
        return managed(std::move(log), std::move(value), suppress)
            .into_python("managed", "managed");
    });
    m.def("count_up", [](int n, py::list received) {
        return count_up(n, std::move(received)).into_python("count_up", "count_up");
    });
    m.def("repeat_call", [](py::object step) {
        return repeat_call(std::move(step)).into_python("repeat_call", "repeat_call");
    });
    m.def("stubborn_gen",
          [] { return stubborn_gen().into_python("stubborn_gen", "stubborn_gen"); });
    m.def("leak_stop", [] { return leak_stop().into_python("leak_stop", "leak_stop"); });

    define_bench_cases(m);
}
