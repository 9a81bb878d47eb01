"""`tide-loom --session NAME browser open` on a home whose file system keeps no file locks: every
way such a file system refuses `flock` is told in the same one line, which says what to do."""

from __future__ import annotations

import errno
import os

import pytest
from support.console_script import run_console_script
from support.sessions import servers_of

from .session_commands import URL

# Loaded by the console script's interpreter (and its session server's) before the command:
# every flock fails with the error number in TIDE_LOOM_TEST_FLOCK_ERRNO.
NO_LOCKS = """
import fcntl, os

def _no_locks(fd, operation):
    number = int(os.environ["TIDE_LOOM_TEST_FLOCK_ERRNO"])
    raise OSError(number, os.strerror(number))

fcntl.flock = _no_locks
"""


@pytest.mark.parametrize(
    "number", [errno.ENOLCK, errno.ENOSYS, errno.EOPNOTSUPP, errno.EINVAL],
    ids=["ENOLCK", "ENOSYS", "EOPNOTSUPP", "EINVAL"],
)  # fmt: skip
def test_a_file_system_without_locks_is_one_line(stealth_browser, tmp_path, number):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(NO_LOCKS)
    path = os.pathsep.join(p for p in (str(site), os.environ.get("PYTHONPATH")) if p)
    env = {"PYTHONPATH": path, "TIDE_LOOM_TEST_FLOCK_ERRNO": str(number)}

    opened = run_console_script("--session", "work", "browser", "open", stealth_browser, URL,
                                env=env)  # fmt: skip

    assert opened.exit_code == 1, opened.stdout + opened.stderr
    assert opened.answer["error_name"] == "REGISTRY_STORAGE_FAILED", opened.answer
    assert "its file system keeps no file locks" in opened.answer["error"]
    assert "\n" not in opened.answer["error"]
    assert os.strerror(number) not in opened.answer["error"]
    assert "Traceback" not in opened.stderr
    assert servers_of("work") == []
