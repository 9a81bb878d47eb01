"""The operations lock: one command at a time works on a browser, across processes."""

from __future__ import annotations

import os
import threading

import pytest
from support.lock_holders import holding_processes
from tide_loom_cli.browser_liveness.ops_lock import acquire_ops_lock, ops_lock_path
from tide_loom_cli.registry import (
    RegistryBrowserRunningError,
    RegistryInvalidParamError,
    RegistryStorageError,
)

_HOLDER = (
    "import sys\n"
    "from tide_loom_cli.browser_liveness.ops_lock import acquire_ops_lock\n"
    "with acquire_ops_lock(sys.argv[1], doing=sys.argv[2] or None):\n"
    "    print('held', flush=True)\n"
    "    sys.stdin.read()\n"
)


@pytest.fixture
def holder():
    """`holder(browser_id, doing)`: another process holding the browser's lock until it ends,
    saying it does `doing` (what it runs, when empty)."""
    with holding_processes(_HOLDER) as hold:
        yield lambda browser_id, doing="": hold(browser_id, doing)


@pytest.mark.parametrize("ending", ["finishes", "is killed"])
def test_another_process_holding_the_lock_keeps_us_out_until_it_ends(holder, ending):
    process = holder("b1")
    with pytest.raises(RegistryBrowserRunningError, match='Browser "b1" is busy'):
        with acquire_ops_lock("b1", timeout=0.2):
            pass
    with acquire_ops_lock("b2", timeout=0.2):
        pass  # other browsers are not held
    if ending == "finishes":
        process.stdin.close()
    else:
        process.kill()
    process.wait()
    with acquire_ops_lock("b1", timeout=5):
        pass


@pytest.mark.parametrize(
    "timeout, told",
    [
        (0, "another tide-loom command is working on it (process {pid}, importing into it). "),
        (0.2, "another tide-loom command (process {pid}, importing into it) has been working on "
              "it for more than 0.2 seconds. "),
    ],
    ids=["at once", "after a wait"],
)  # fmt: skip
def test_a_refusal_names_the_holder_and_is_worth_retrying(holder, timeout, told):
    process = holder("b1", "importing into it")
    with (
        pytest.raises(RegistryBrowserRunningError) as refused,
        acquire_ops_lock("b1", timeout=timeout),
    ):
        pass
    assert refused.value.message == (
        f'Browser "b1" is busy: {told.format(pid=process.pid)}Run the command again when that '
        "one has finished."
    )
    assert refused.value.error_data == {"retryable": True, "next_action": "retry"}


def test_a_holder_that_says_nothing_is_named_by_what_it_runs(holder):
    process = holder("b1")
    with pytest.raises(RegistryBrowserRunningError) as refused, acquire_ops_lock("b1", timeout=0):
        pass
    assert f"(process {process.pid}, running python" in refused.value.message


def test_a_second_holder_waits_for_the_first():
    order = []
    first_in = threading.Event()

    def second():
        first_in.wait()
        with acquire_ops_lock("b1", timeout=30):
            order.append("second in")

    thread = threading.Thread(target=second)
    thread.start()
    with acquire_ops_lock("b1"):
        order.append("first in")
        first_in.set()
        thread.join(timeout=0.3)  # the second one is kept waiting meanwhile
        order.append("first out")
    thread.join()
    assert order == ["first in", "first out", "second in"]


def test_the_lock_is_left_when_the_block_fails():
    with pytest.raises(ValueError), acquire_ops_lock("b1"):
        raise ValueError("transfer failed")
    with acquire_ops_lock("b1", timeout=0.2):
        pass


def test_a_link_in_the_locks_place_is_refused(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    path = ops_lock_path("b1")
    path.parent.mkdir(parents=True)
    os.symlink(elsewhere, path)
    with pytest.raises(RegistryStorageError), acquire_ops_lock("b1"):
        pass
    assert not elsewhere.exists()


@pytest.mark.parametrize("browser_id", ["", "..", "a/b"])
def test_browser_ids_must_be_plain(browser_id):
    with pytest.raises(RegistryInvalidParamError), acquire_ops_lock(browser_id):
        pass
