"""Profilers see each toolkit function as they see a builtin: cProfile has an entry named by its
qualified name, and a sys.setprofile hook gets c_call, then c_return or c_exception."""

import asyncio
import cProfile
import os
import pstats
import subprocess
import sys

import _loom_probe as probe
import pytest
from tide_loom_cli.commands import fleet


def profiled(run) -> dict[str, tuple[int, list[str]]]:
    """Profiles run(): per function name, its call count and the names of its callers."""
    profile = cProfile.Profile()
    profile.runcall(run)
    stats = pstats.Stats(profile).stats
    return {
        name: (calls, sorted(caller[2] for caller in callers))
        for (_, _, name), (_, calls, _, _, callers) in stats.items()
    }


def twice_through_python(x):
    return probe.call_helper(x) + probe.call_helper(x)


def python_callback(x):
    return x + 1


@pytest.mark.parametrize(
    ("run", "entry", "calls"),
    [
        (lambda: [probe.two(1, 2) for _ in range(3)], "<_loom_probe.two>", 3),
        (lambda: probe.kwonly(1, k=3), "<_loom_probe.kwonly>", 1),
        (lambda: probe.Service().describe(4), "<_loom_probe.Service.describe>", 1),
        (lambda: probe.make_adder(2)(5), "<_loom_probe.make_adder.<locals>.add>", 1),
        (
            lambda: fleet._quote_command_arg("two words"),
            "<tide_loom_cli.commands.fleet._quote_command_arg>",
            1,
        ),
    ],
    ids=["function", "keywords", "method", "closure", "product module"],
)
def test_cprofile_has_an_entry_per_toolkit_function(run, entry, calls):
    assert profiled(run)[entry][0] == calls


def test_cprofile_charges_work_to_the_toolkit_function_that_called_it():
    table = profiled(lambda: [twice_through_python(1), probe.call_through(python_callback, 1)])
    # A toolkit function calling another, through its module's globals.
    assert table["<_loom_probe.call_helper>"] == (2, ["twice_through_python"])
    assert table["<_loom_probe.helper>"] == (2, ["<_loom_probe.call_helper>"])
    # A Python function called by a toolkit function is charged to it, not to the test.
    assert table["python_callback"] == (1, ["<_loom_probe.call_through>"])


def test_cprofile_counts_a_failing_call():
    def fail_twice():
        for _ in range(2):
            with pytest.raises(RuntimeError):
                probe.fail_cpp("broken")

    assert profiled(fail_twice)["<_loom_probe.fail_cpp>"][0] == 2


def test_a_profile_of_browser_list_charges_the_command_to_its_toolkit_functions(tmp_path):
    # What a user runs: the command line under `python -m cProfile`, in a fresh tide-loom root.
    script = tmp_path / "tide_loom.py"
    script.write_text('from tide_loom_cli.main import app\n\napp(prog_name="tide-loom")\n')
    env = {key: value for key, value in os.environ.items() if not key.startswith("TIDE_LOOM_")}
    env["TIDE_LOOM_HOME"] = str(tmp_path / "home")
    profile = tmp_path / "list.prof"
    completed = subprocess.run(
        [sys.executable, "-m", "cProfile", "-o", str(profile), str(script), "browser", "list"],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    table = {
        name: sorted(caller[2] for caller in callers)
        for (_, _, name), (_, _, _, _, callers) in pstats.Stats(str(profile)).stats.items()
    }
    fleet_name = "<tide_loom_cli.commands.fleet.{}>".format
    assert fleet_name("browser_list") in table
    assert table[fleet_name("_run_and_output")] == [fleet_name("browser_list")]
    assert table[fleet_name("_get_registry")] == [fleet_name("browser_list.<locals>._execute")]


@pytest.fixture
def setprofile_events():
    """Records (event, qualified name) of calls to non-Python callables while the test runs."""
    events = []

    def hook(frame, event, arg):
        if event.startswith("c_"):
            events.append((event, getattr(arg, "__qualname__", None)))

    sys.setprofile(hook)
    yield events
    sys.setprofile(None)


def test_setprofile_sees_call_and_return(setprofile_events):
    assert probe.Service().describe(4) == ("service", 4)
    sys.setprofile(None)
    assert ("c_call", "Service.describe") in setprofile_events
    calls = [entry for entry in setprofile_events if entry[1] == "Service.describe"]
    assert calls == [("c_call", "Service.describe"), ("c_return", "Service.describe")]


def test_setprofile_sees_call_and_exception(setprofile_events):
    with pytest.raises(RuntimeError, match="broken"):
        probe.fail_cpp("broken")
    sys.setprofile(None)
    calls = [entry for entry in setprofile_events if entry[1] == "fail_cpp"]
    assert calls == [("c_call", "fail_cpp"), ("c_exception", "fail_cpp")]


def test_calls_made_by_the_profile_hook_are_not_reported():
    seen = []

    def hook(frame, event, arg):
        if event.startswith("c_") and getattr(arg, "__qualname__", None) == "one":
            seen.append(event)
            probe.one(event)  # the hook's own call: not reported again

    sys.setprofile(hook)
    try:
        probe.one(1)
    finally:
        sys.setprofile(None)
    assert seen == ["c_call", "c_return"]


async def py_add_later(a, b):
    await asyncio.sleep(0)
    return a + b


def py_count_up(n):
    yield from range(n)


def step_events(add):
    """The profile events of add(1, 2), made and driven by asyncio, as (kind, name): a Python
    coroutine's steps are frames (call / return), a toolkit coroutine's are calls of the function
    that made it (c_call / c_return); making either is no step."""
    events = []

    def hook(frame, event, arg):
        if event in ("call", "return") and frame.f_code.co_name == "py_add_later":
            events.append((event, "add_later"))
        elif event in ("c_call", "c_return") and getattr(arg, "__qualname__", "") == "add_later":
            events.append((event.removeprefix("c_"), "add_later"))

    loop = asyncio.new_event_loop()
    sys.setprofile(hook)
    try:
        assert loop.run_until_complete(add(1, 2)) == 3
    finally:
        sys.setprofile(None)
        loop.close()
    return events


def test_setprofile_sees_each_step_of_a_toolkit_coroutine_as_python_does():
    python, toolkit = step_events(py_add_later), step_events(probe.add_later)
    assert python == [("call", "add_later"), ("return", "add_later")] * 2
    assert toolkit == python


# (run it, under the name cProfile gives the Python twin, and the toolkit's)
TWINS = [
    pytest.param(
        lambda add: asyncio.run(add(1, 2)),
        (py_add_later, "py_add_later"),
        (probe.add_later, "<_loom_probe.add_later>"),
        id="coroutine",
    ),
    pytest.param(
        lambda count_up: list(count_up(3)),
        (py_count_up, "py_count_up"),
        (probe.count_up, "<_loom_probe.count_up>"),
        id="generator",
    ),
]


@pytest.mark.parametrize(("run", "python", "toolkit"), TWINS)
def test_cprofile_counts_the_steps_of_a_toolkit_coroutine_as_python_does(run, python, toolkit):
    calls = [profiled(lambda fn=fn: run(fn))[entry][0] for fn, entry in (python, toolkit)]
    assert calls[1] == calls[0]


@pytest.mark.parametrize(
    ("add", "entry"),
    [(py_add_later, "py_add_later"), (probe.add_later, "<_loom_probe.add_later>")],
    ids=["python", "toolkit"],
)
def test_cprofile_charges_a_coroutines_steps_to_its_function(add, entry):
    table = profiled(lambda: asyncio.run(add(1, 2)))
    # What the coroutine calls while it runs is charged to it, not to the task driving it.
    assert entry in table["sleep"][1]
