"""The real Chromium (Debian's ``chromium`` package), run by a test on a profile of its own or as
the browser the stand-in kernel becomes, and spoken to over DevTools.

    with chromium_on(program, user_data_dir) as port:
        devtools(port, "Storage.setCookies", {"cookies": [cookie]})
    # ended through Browser.close: it has written its cookie store
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import shutil
import signal
import subprocess
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from tide_loom_kernel.infrastructure.browser.devtools import call_browser

from support.polling import wait_until

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
# Headless, without the setuid sandbox (CI runs as root) or a keyring to ask for: cookie values
# are then encrypted with the fixed key of the basic password store, the same in every profile.
CHROMIUM_ARGS = (
    "--headless --no-sandbox --disable-gpu --disable-dev-shm-usage --password-store=basic "
    "--use-mock-keychain"
)
# Where Chromium writes the DevTools port it chose, while it runs.
_ACTIVE_PORT = "DevToolsActivePort"


def chromium_program() -> str:
    """The real Chromium; a run without one skips, saying why, but in CI (which installs it)
    fails: a CI run that passes has run the test."""
    if os.access(CHROMIUM, os.X_OK):
        return CHROMIUM
    why = f"no Chromium at {CHROMIUM} (Debian's chromium package; .ci/run installs it)"
    if os.environ.get("CI"):
        pytest.fail(f"{why}; CI must run the real-browser test")
    pytest.skip(why)


def devtools(port: int, method: str, params: dict[str, Any] | None = None) -> dict[str, Any]:
    return asyncio.run(call_browser(port, method, params))


def _active_port(user_data_dir: Path) -> int | None:
    with contextlib.suppress(OSError, ValueError):
        first = (user_data_dir / _ACTIVE_PORT).read_text().splitlines()[0]
        return int(first)
    return None


@contextlib.contextmanager
def chromium_on(program: str, user_data_dir: Path) -> Iterator[int]:
    """Chromium running on ``user_data_dir``: its DevTools port. At the end it is asked to
    close, as a user closes it, so it writes its profile; what is left of it is killed."""
    (user_data_dir / _ACTIVE_PORT).unlink(missing_ok=True)
    browser = subprocess.Popen(
        [program, *CHROMIUM_ARGS.split(), f"--user-data-dir={user_data_dir}",
         "--remote-debugging-port=0", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
    )  # fmt: skip
    try:
        wait_until(lambda: _active_port(user_data_dir), timeout=60, what="Chromium's DevTools")
        yield _active_port(user_data_dir)
        with contextlib.suppress(ConnectionError):  # it may close before it answers
            devtools(_active_port(user_data_dir), "Browser.close")
        browser.wait(timeout=60)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()
