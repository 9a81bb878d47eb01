"""The kernel's runtime root, where session servers start browsers and keep their logs."""

from __future__ import annotations

from tide_loom_kernel.config import default_root_dir
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths

from tide_loom_cli.conf.env import TIDELOOM_KERNEL_ROOT, environ
from tide_loom_cli.conf.paths import kernel_root_dir


def kernel_paths() -> RuntimePaths:
    """The kernel's runtime root the session servers start browsers in (as the settings'
    ``kernel_config`` names it, without the server settings, which no folder needs)."""
    env = environ()
    root = default_root_dir(env) if env.get(TIDELOOM_KERNEL_ROOT) else kernel_root_dir()
    return RuntimePaths(root, create=False)
