"""A toolkit frame runs C++: inspect finds no Python source for it and says so with OSError, as
for any code without Python source, never by reading the .cpp file as Python (tokenize fails
on it, which ends a pdb session at `ll`). Tracebacks still name the .cpp file and its line, and
a frame is not a wrapper of anything."""

import asyncio
import inspect
import linecache
import os
import subprocess
import sys
import textwrap
import traceback
from pathlib import Path

import _loom_coro_cases as cases
import _loom_probe as probe
import pytest

ROOT = Path(__file__).resolve().parents[2]
SOURCE = "tests/native/ext/_loom_probe/probe.cpp"


def raised_by_the_toolkit():
    try:
        probe.fail_with(ValueError("boom"))
    except ValueError as error:
        return error
    raise AssertionError("fail_with returned")


def toolkit_entry(error):
    """The frame of the traceback entry the toolkit added for its function."""
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_filename == SOURCE
    return tb.tb_frame


@pytest.fixture
def suspended_coroutine():
    loop = asyncio.new_event_loop()
    coro = cases.await_value(loop.create_future())
    coro.send(None)
    yield coro
    coro.close()
    loop.close()


@pytest.fixture(autouse=True)
def in_the_repository(monkeypatch):
    # The entries name their file relative to the repository, where it is found and read.
    monkeypatch.chdir(ROOT)


@pytest.mark.parametrize(
    "reach",
    [
        pytest.param(lambda error, coro: toolkit_entry(error), id="traceback frame"),
        pytest.param(lambda error, coro: toolkit_entry(error).f_code, id="traceback code"),
        pytest.param(lambda error, coro: error.__traceback__.tb_next, id="traceback entry"),
        pytest.param(lambda error, coro: coro.cr_frame, id="cr_frame"),
        pytest.param(lambda error, coro: coro.cr_frame.f_code, id="cr_frame code"),
    ],
)
def test_inspect_has_no_source_for_toolkit_code(suspended_coroutine, reach):
    sourceless = reach(raised_by_the_toolkit(), suspended_coroutine)
    assert Path(inspect.getfile(sourceless)).suffix == ".cpp"
    for read in (inspect.getsource, inspect.getsourcelines, inspect.findsource):
        with pytest.raises(OSError, match="source code not available"):
            read(sourceless)


def test_a_coroutine_frame_wraps_nothing(suspended_coroutine):
    frame = suspended_coroutine.cr_frame
    assert not hasattr(frame, "__wrapped__")
    assert inspect.unwrap(frame) is frame


def test_a_traceback_names_the_cpp_file_and_shows_its_line():
    error = raised_by_the_toolkit()
    frame = toolkit_entry(error)
    printed = "".join(traceback.format_exception(error))
    line = linecache.getline(frame.f_code.co_filename, frame.f_lineno).strip()
    assert line
    assert f'File "{SOURCE}", line {frame.f_lineno}, in fail_with\n    {line}\n' in printed
    assert inspect.getframeinfo(frame).filename == SOURCE


PDB_SESSION = textwrap.dedent(
    """
    import pdb
    import _loom_probe as probe

    try:
        probe.fail_with(ValueError("boom"))
    except ValueError as error:
        pdb.post_mortem(error.__traceback__)
    print("session ended")
    """
)


def test_pdb_longlist_on_a_toolkit_frame_reports_no_source_and_the_session_goes_on(tmp_path):
    script = tmp_path / "session.py"
    script.write_text(PDB_SESSION)
    test_modules = ROOT / "build" / "test-modules"
    env = {**os.environ, "PYTHONPATH": str(test_modules)}
    done = subprocess.run(
        [sys.executable, str(script)],
        input="ll\np 'still debugging'\nq\n",
        capture_output=True,
        text=True,
        cwd=ROOT,
        env=env,
        timeout=120,
    )
    out = done.stdout
    assert done.returncode == 0, (out, done.stderr)
    assert f"{SOURCE}(" in out and "fail_with()" in out, out  # stopped in the C++ frame
    assert "*** source code not available" in out, out
    assert "'still debugging'" in out and "session ended" in out, out
    assert "TokenError" not in out + done.stderr, (out, done.stderr)
