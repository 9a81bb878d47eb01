"""One tide-loom folder reached through two mounts (a bind mount of it, in a private mount
namespace) is one root: through the other mount, an open of a browser running in a session is
refused as running there, and `session close` of that session ends its server and browser."""

from __future__ import annotations

import json
import subprocess

import pytest
from support.command_line import console_script
from support.console_script import run_console_script
from support.sessions import kill_servers_of, servers_of
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import URL

_HANG_GUARD_SECONDS = 240
# Run in a mount namespace of its own: the bind mount is seen there only, and goes with it.
_THROUGH_THE_OTHER_MOUNT = """
mount --bind "$1" "$2" || exit 97
export TIDE_LOOM_HOME="$2"
shift 2
"$@"
"""


def _in_a_mount_namespace(*command: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", *command],
        capture_output=True, timeout=_HANG_GUARD_SECONDS,
    )  # fmt: skip


@pytest.fixture
def other_mount(tide_loom_home, tmp_path):
    """A folder that, in a mount namespace of the test's commands, is a bind mount of the root;
    skipped where this test may not make one."""
    mount_point = tmp_path / "other-mount"
    mount_point.mkdir()
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    tried = _in_a_mount_namespace(
        "sh", "-c", _THROUGH_THE_OTHER_MOUNT, "sh", str(tide_loom_home), str(mount_point), "true"
    )
    if tried.returncode != 0:
        pytest.skip(f"no bind mount in a private mount namespace here: {tried.stderr.decode()}")
    yield mount_point
    for session in ("s0", "s5"):
        kill_servers_of(session, str(mount_point))


def _through_other_mount(root, mount_point, *args: str) -> subprocess.CompletedProcess:
    """The console script run with the root spelt as the other mount."""
    return _in_a_mount_namespace(
        "sh", "-c", _THROUGH_THE_OTHER_MOUNT, "sh", str(root), str(mount_point),
        str(console_script()), *args,
    )  # fmt: skip


def test_a_root_reached_through_another_mount_is_the_same_root(
    stealth_browser, sessions, tide_loom_home, other_mount
):
    sessions.used.update(("s0", "s5"))
    opened = run_console_script("--session", "s0", "browser", "open", stealth_browser, URL)
    assert opened.exit_code == 0, opened.stdout
    browser_pid = json.loads(opened.stdout)["browser_pid"]

    second = _through_other_mount(
        tide_loom_home, other_mount, "--session", "s5", "browser", "open", stealth_browser, URL
    )

    answer = json.loads(second.stdout)
    assert second.returncode == 1, answer
    assert answer["error_name"] == "REGISTRY_BROWSER_RUNNING"
    assert 'is already running in session "s0"' in answer["error"]

    closed = _through_other_mount(tide_loom_home, other_mount, "session", "close", "s0")

    assert closed.returncode == 0, closed.stdout
    assert servers_of("s0") == []
    assert not pid_exists(browser_pid)
