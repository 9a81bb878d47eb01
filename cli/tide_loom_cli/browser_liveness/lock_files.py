"""The lock files a deleted browser leaves: its operations lock's (``locks/<id>.lock``) and, for
a stealth browser, its runtime's start lock beside the kernel's runtime records. Without this a
root would keep two files for every browser ever deleted."""

from __future__ import annotations

from typing import Any

from tide_loom_kernel.infrastructure.runtime.file_lock import remove_lock_file_if_free
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

from tide_loom_cli.browser_liveness.ops_lock import ops_lock_path
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.profile.kernel_root import kernel_paths
from tide_loom_cli.session.browser_keys import profile_browser_key


def remove_browser_lock_files(browser_id: str, browser_type: Any) -> None:
    """After a delete has let go of browser ``browser_id``'s operations lock, its record gone:
    remove the lock files named after it, each only while no one holds it (a command that holds
    it meanwhile keeps it) and never through a link."""
    remove_lock_file_if_free(ops_lock_path(browser_id))
    if BrowserType(browser_type) is BrowserType.STEALTH:
        # The runtime id the profile removal names the browser's kernel log by.
        key = profile_browser_key(BrowserType.STEALTH, browser_id)
        runtime_id = state_store.runtime_id_for(key)
        start_lock = RuntimeRecordStore(kernel_paths()).claim_start(runtime_id)
        remove_lock_file_if_free(start_lock.path)
