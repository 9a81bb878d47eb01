"""The client's settings: the API key and the server address, stored in an owner-only file.

``get_settings()`` reads the file on every call, so a key saved by ``save_api_key`` (here or in
another process) is seen by the next call. The environment's API key is not merged in here:
commands adopt it explicitly by saving it.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

from pydantic import BaseModel, ConfigDict, Field
from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_FILE_MODE, atomic_write_text

from tide_loom_cli.conf.env import TIDELOOM_KERNEL_ROOT, environ
from tide_loom_cli.conf.paths import kernel_root_dir, root_dir, settings_path
from tide_loom_cli.errors import CLISettingsError

_STORED_KEYS = ("api_key", "server_url")


class Settings(BaseModel):
    """Resolved settings. ``repr`` never shows the API key.

    ``get_settings`` fills it from values it has checked itself, so validation is built only
    for a caller that makes one of its own.
    """

    model_config = ConfigDict(frozen=True, defer_build=True)

    api_key: str | None = Field(default=None, repr=False)
    server_url: str | None = None
    root_dir: str | None = None

    def kernel_config(self) -> dict[str, Any]:
        """The configuration mapping for the kernel's services (``BrowserManager``)."""
        config: dict[str, Any] = {"server_url": self.server_url, "api_key": self.api_key}
        if not environ().get(TIDELOOM_KERNEL_ROOT):
            config["root_dir"] = str(kernel_root_dir())
        return config


def _read_stored(path: Path) -> dict[str, Any]:
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return {}
    except OSError as exc:
        raise CLISettingsError(f"Cannot read the settings file {path}: {exc.strerror}.") from exc
    except UnicodeDecodeError as exc:
        raise CLISettingsError(
            f"The settings file {path} is not UTF-8 text (byte 0x{exc.object[exc.start]:02x} at "
            f"position {exc.start}). Fix it or remove it."
        ) from exc
    import json  # a run without a settings file never needs it

    try:
        stored = json.loads(text)
    except ValueError as exc:
        raise CLISettingsError(
            f"The settings file {path} is not valid JSON ({exc}). Fix it or remove it."
        ) from exc
    if not isinstance(stored, dict):
        raise CLISettingsError(f"The settings file {path} must hold a JSON object.")
    for key in _STORED_KEYS:
        value = stored.get(key)
        if value is not None and not isinstance(value, str):
            raise CLISettingsError(f'The setting "{key}" in {path} must be a text.')
    return stored


def get_settings() -> Settings:
    stored = _read_stored(settings_path())
    # Texts or none, checked by _read_stored.
    return Settings.model_construct(
        api_key=stored.get("api_key") or None,
        server_url=stored.get("server_url") or None,
        root_dir=str(root_dir()),
    )


def _write_stored(path: Path, stored: dict[str, Any]) -> None:
    import json

    atomic_write_text(path, json.dumps(stored, indent=2) + "\n", mode=PRIVATE_FILE_MODE)


def save_api_key(api_key: str) -> None:
    """Store ``api_key`` (as given) in the settings file, which only its owner may read.

    The file is replaced atomically, so a concurrent reader sees the old or the new settings.
    Raises ``OSError`` when the file cannot be written.
    """
    path = settings_path()
    stored = _read_stored(path)
    stored["api_key"] = api_key
    _write_stored(path, stored)


def clear_api_key() -> bool:
    """Remove the stored API key; True when there was one. Other settings stay."""
    path = settings_path()
    stored = _read_stored(path)
    if not stored.get("api_key"):
        return False
    del stored["api_key"]
    _write_stored(path, stored)
    return True
