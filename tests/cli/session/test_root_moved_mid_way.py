"""A tide-loom folder moved (`mv` on its file system) while its session's server runs, or while a
cold open is under way: nothing is made anew at the path it had. A later browser of the server
gets its kernel folders where the root is now; an open that meets the move before it starts the
session's server says so, and starts nothing."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

from support.command_line import console_script
from support.console_script import run_console_script
from support.file_opens import watching_opens
from support.lock_holders import holding_lock
from support.sessions import servers_of
from tide_loom_cli.session.paths import session_paths
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import URL
from .test_root_moved import moved_root  # noqa: F401 (a fixture)

SESSION = "s0"
_HANG_GUARD_SECONDS = 120


def test_a_later_browser_of_a_moved_root_has_its_kernel_folders_there(
    stealth_browser,
    sessions,
    tide_loom_home,
    moved_root,  # noqa: F811
):
    sessions.used.add(SESSION)
    opened = run_console_script("--session", SESSION, "browser", "open", stealth_browser, URL)
    assert opened.exit_code == 0, opened.stdout + opened.stderr
    tide_loom_home.rename(moved_root)
    through_new_path = {"TIDE_LOOM_HOME": str(moved_root)}
    created = run_console_script("browser", "create", "--type", "stealth", "--name", "shop 2",
                                 "--desc", "", env=through_new_path)  # fmt: skip
    assert created.exit_code == 0, created.stdout + created.stderr

    later = run_console_script(
        "--session", SESSION, "browser", "open", created.answer["id"], URL, env=through_new_path
    )

    assert later.exit_code == 0, later.stdout + later.stderr
    assert pid_exists(later.answer["browser_pid"])
    assert not tide_loom_home.exists()  # nothing made anew where the root was
    logs = sorted(path.name for path in (moved_root / "kernel" / "logs").glob("kernel-*.log"))
    assert len(logs) == 2, logs  # the first browser's and the later one's


def test_a_cold_open_whose_root_moves_before_its_launch_starts_nothing(
    stealth_browser,
    sessions,
    tide_loom_home,
    moved_root,  # noqa: F811
):
    sessions.used.add(SESSION)
    lock = session_paths(SESSION).ensure_directories().launch_lock
    # Held as a launch holds it: the open waits there, its first steps taken in the root.
    with holding_lock(lock), watching_opens(lock) as opened_by_the_open:
        command = subprocess.Popen(
            [str(console_script()), "--session", SESSION, "browser", "open", stealth_browser, URL],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )  # fmt: skip
        opened_by_the_open()
        tide_loom_home.rename(moved_root)
    out, err = command.communicate(timeout=_HANG_GUARD_SECONDS)

    answer = json.loads(out)
    assert command.returncode == 1, (out, err)
    assert answer["error"] == (
        f'The tide-loom folder "{tide_loom_home}" was moved or removed while this command ran, '
        f'so session "{SESSION}" is not started there. Run the command again, with '
        "TIDE_LOOM_HOME naming the folder where it is now."
    )
    assert not tide_loom_home.exists()  # nothing made anew where the root was
    assert servers_of(SESSION) == servers_of(SESSION, str(moved_root)) == []
    assert not any(Path(moved_root, "sessions").glob("*/server.json"))
