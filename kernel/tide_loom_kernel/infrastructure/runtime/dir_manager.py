"""Creation and removal of a browser's local directories."""

from __future__ import annotations

import shutil
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import ensure_private_dir
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths


class DirManager:
    def __init__(self, paths: RuntimePaths) -> None:
        self._paths = paths

    def ensure_browser_dirs(self, browser_id: str) -> Path:
        """Create the browser's base, profile and runtime directories; returns the profile dir."""
        ensure_private_dir(self._paths.browser_base_dir(browser_id))
        profile = ensure_private_dir(self._paths.browser_profile_dir(browser_id))
        ensure_private_dir(self._paths.browser_runtime_dir(browser_id))
        return profile

    def cleanup_runtime_dir(self, browser_id: str) -> bool:
        """Remove the browser's runtime directory; false when there was none."""
        return _remove_tree(self._paths.browser_runtime_dir(browser_id))

    def cleanup_browser_dir(self, browser_id: str) -> bool:
        """Remove the browser's base directory with its profile; false when there was none."""
        return _remove_tree(self._paths.browser_base_dir(browser_id))


def _remove_tree(path: Path) -> bool:
    if not path.exists() and not path.is_symlink():
        return False
    if path.is_symlink() or not path.is_dir():
        path.unlink()
    else:
        shutil.rmtree(path)
    return True
