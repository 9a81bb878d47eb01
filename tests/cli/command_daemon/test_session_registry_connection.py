"""The session registry's one connection per process: a file removed or replaced under it is
the one the next mark writes to, every file it leaves is owner-only, and another process sees
each mark at once."""

from __future__ import annotations

import shutil
import stat
import subprocess
import sys

import pytest
from tide_loom_cli.command_daemon.paths import daemon_dir, session_registry_path
from tide_loom_cli.command_daemon.session.registry import SessionRegistry


def pending(key: str) -> None:
    SessionRegistry().mark_open_pending(
        session_name="work", browser_key=key, browser_type="stealth", browser_id="b1",
        url="about:blank", proxy_type=2, proxy_region=None, proxy_url=None, static_proxy_id=None,
    )  # fmt: skip


def keys_seen_by_another_process() -> list[str]:
    code = (
        "from tide_loom_cli.command_daemon.session.registry import SessionRegistry\n"
        "print(' '.join(r.browser_key for r in SessionRegistry().session_opens('work')))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return done.stdout.split()


@pytest.mark.parametrize("how", ["directory removed", "file replaced"])
def test_a_mark_goes_to_the_file_that_is_there_now(how, tmp_path):
    pending("stealth:old")
    if how == "directory removed":
        shutil.rmtree(daemon_dir())
    else:
        path = session_registry_path()
        for leftover in path.parent.glob(path.name + "*"):
            leftover.rename(tmp_path / leftover.name)

    pending("stealth:new")

    assert [r.browser_key for r in SessionRegistry().session_opens("work")] == ["stealth:new"]
    assert keys_seen_by_another_process() == ["stealth:new"]


def test_every_file_of_the_registry_is_owner_only():
    pending("stealth:b1")
    files = list(daemon_dir().glob(session_registry_path().name + "*"))
    assert files and all(stat.S_IMODE(f.stat().st_mode) == 0o600 for f in files)
