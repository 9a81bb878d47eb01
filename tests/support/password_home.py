"""A command run where the password database gives this user a home a test chose, in a mount
namespace of its own where the machine's folders are read-only but that home: whatever the
command makes in a home it looked up lands in the test's folder, and never in the machine's own
(root only).

    argv = with_password_home(home, [str(console_script()), "browser", "list"])
    subprocess.run(argv, env={...})
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path

import pytest

needs_private_mounts = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("mount") is None,
    reason="a password database of its own needs root to mount it",
)

_PASSWORD_FILE = Path("/etc/passwd")
_HOME_FIELD = 5
# $1: the password file to use, $2: the home; then the command.
_ENTER = (
    'mount --bind "$1" /etc/passwd && mount --bind "$2" "$2" && mount -o remount,bind,ro / '
    '&& shift 2 && exec "$@"'
)


def with_password_home(home: Path, argv: list[str]) -> list[str]:
    """``argv`` as run where this user's home in the password database is ``home``."""
    uid = str(os.getuid())
    entries = [line.split(":") for line in _PASSWORD_FILE.read_text().splitlines()]
    mine = [entry for entry in entries if len(entry) == 7 and entry[2] == uid]
    assert mine, f"user id {uid} has no line in {_PASSWORD_FILE}"
    for entry in mine:
        entry[_HOME_FIELD] = str(home)
    passwd = home.parent / f"{home.name}.passwd"
    passwd.write_text("".join(":".join(entry) + "\n" for entry in entries))
    unshare = ["unshare", "--mount", "--propagation", "private"]
    return [*unshare, "sh", "-c", _ENTER, "sh", str(passwd), str(home), *argv]
