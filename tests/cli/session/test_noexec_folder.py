"""An open whose tide-loom folder is on a file system mounted noexec: the kernel installs there
but cannot run, the answer is the kernel's own line, and one warning on standard error names the
file system and what to do."""

from __future__ import annotations

import json

import pytest
from support.console_script import run_console_script
from support.small_disk import needs_mounts, small_disk
from tide_loom_kernel.standin.server import DEFAULT_VERSIONS

from .session_commands import URL

NOT_AVAILABLE = f"Kernel {DEFAULT_VERSIONS['kernel']} not available after install attempt"


@needs_mounts
@pytest.mark.parametrize("output_format", ["json", "table"])
def test_an_open_from_a_noexec_folder_warns_once_of_the_file_system(
    portal, tide_loom_home, product_server, sessions, output_format
):
    with small_disk(tide_loom_home, size="64m", noexec=True):
        settings = {"api_key": "account-key-1", "server_url": product_server.base_url}
        (tide_loom_home / "settings.json").write_text(json.dumps(settings))
        made = run_console_script("browser", "create", "--type", "stealth", "--name", "shop",
                                  "--desc", "")  # fmt: skip
        assert made.exit_code == 0, made.stderr
        sessions.used.add("work")

        opened = run_console_script("--format", output_format, "--session", "work", "browser",
                                    "open", made.answer["id"], URL)  # fmt: skip

    assert opened.exit_code == 1, opened.stdout + opened.stderr
    warnings = opened.stderr.splitlines()
    if output_format == "table":
        assert warnings.pop() == f"Error: {NOT_AVAILABLE} [KERNEL_NOT_AVAILABLE]"
    else:
        assert opened.answer["error"] == NOT_AVAILABLE
    [warning] = warnings
    assert warning.startswith("WARNING ")
    assert f'folder "{tide_loom_home / "kernel"}"' in warning
    assert f'file system mounted at "{tide_loom_home}" is mounted noexec' in warning
    assert "Set TIDE_LOOM_KERNEL_ROOT to a folder" in warning
