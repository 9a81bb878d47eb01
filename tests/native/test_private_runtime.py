"""Each module carries its own copy of the C++ runtime; modules still work together in one process.

Each case runs in a fresh interpreter, so which module loads first (and so owns pybind11's shared
state, exception translators included) is known.
"""

import os
import subprocess
import sys
import textwrap

import _loom_probe
from tide_loom_kernel.main import NATIVE_MODULES


def run_fresh(code: str) -> str:
    test_modules = os.path.dirname(_loom_probe.__file__)
    completed = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.path.append({test_modules!r})\n" + code],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


def test_no_module_loads_the_shared_cpp_runtime():
    out = run_fresh(
        textwrap.dedent(f"""
        import importlib
        for name in {[*NATIVE_MODULES, "_loom_probe", "_loom_coro_cases"]!r}:
            importlib.import_module(name)
        maps = open("/proc/self/maps").read().splitlines()
        print(sorted({{line.split()[-1] for line in maps if "libstdc++" in line}}))
        """)
    )
    assert out.strip() == "[]"


def test_a_cpp_error_is_translated_by_another_modules_copy_of_the_runtime():
    # pybind11's shared state (with the translators every module runs) is made on the first C++
    # error: _loom_probe's, so its copy of the runtime translates what _loom_coro_cases's throws.
    out = run_fresh(
        textwrap.dedent("""
        import _loom_probe
        try:
            _loom_probe.fail_cpp("first")
        except RuntimeError as error:
            print("first", error)
        import _loom_coro_cases as cases

        class Pause:
            def __await__(self):
                yield None

        for kind in ["value_error", "invalid_argument", "out_of_range", "runtime_error"]:
            coro = cases.fail_after(Pause(), kind)
            coro.send(None)
            try:
                coro.send(None)
            except Exception as error:
                print(kind, type(error).__name__, error)
        """)
    )
    assert out.splitlines() == [
        "first first",
        "value_error ValueError bad value",
        "invalid_argument ValueError bad argument",
        "out_of_range IndexError too far",
        "runtime_error RuntimeError broken",
    ]
