"""The API-key gate and the key's hash: one effective key (the stored one first, then the
environment's), adopted into the owner-only settings file and never logged."""

from __future__ import annotations

import json
import stat

import pytest
from tide_loom_cli.conf.auth import build_auth_error_message
from tide_loom_cli.conf.paths import settings_path
from tide_loom_cli.conf.settings import save_api_key
from tide_loom_cli.errors import CLIAuthRequiredError
from tide_loom_cli.registry import compute_api_key_hash
from tide_loom_kernel.config import KernelSettings

ENV = "TIDE_LOOM_API_KEY"
LOGGER = "tide_loom_cli.commands.fleet"


def stored_key():
    path = settings_path()
    return json.loads(path.read_text())["api_key"] if path.exists() else None


@pytest.mark.parametrize(
    "stored, env, effective",
    [
        ("stored-key", "env-key", "stored-key"),
        ("stored-key", None, "stored-key"),
        (None, "env-key", "env-key"),
        (None, "   ", "   "),
    ],
)
def test_gate_and_hash_agree_on_one_key(fleet, monkeypatch, stored, env, effective):
    if stored:
        save_api_key(stored)
    if env is not None:
        monkeypatch.setenv(ENV, env)
    settings = fleet._require_api_key("browser open")
    assert settings.api_key == effective
    assert settings.kernel_config()["api_key"] == effective
    assert fleet._current_api_key_hash() == compute_api_key_hash(effective)


def test_an_environment_key_is_stored_owner_only(fleet, monkeypatch):
    monkeypatch.setenv(ENV, "env-key")
    fleet._require_api_key("browser create")
    assert stored_key() == "env-key"
    assert stat.S_IMODE(settings_path().stat().st_mode) == 0o600
    # The next call finds the stored key even without the environment.
    monkeypatch.delenv(ENV)
    assert fleet._require_api_key("browser create").api_key == "env-key"


def test_a_stored_key_is_not_replaced_by_the_environment(fleet, monkeypatch):
    save_api_key("stored-key")
    monkeypatch.setenv(ENV, "env-key")
    fleet._require_api_key("browser open")
    assert stored_key() == "stored-key"


def test_an_unwritable_home_still_passes_the_gate_with_the_environment_key(fleet, monkeypatch):
    # Nothing can be created under /proc, not even by root: the save fails with an OSError.
    monkeypatch.setenv("TIDE_LOOM_HOME", "/proc/no-such-tide-loom-home")
    monkeypatch.setenv(ENV, "env-key")
    settings = fleet._require_api_key("browser open")
    assert not settings_path().exists()
    # The settings as read again after the save; the kernel's manager takes the environment's
    # key where they hold none, so the server is asked with the key the hash is made of.
    assert settings.api_key is None
    assert KernelSettings.from_config(settings.kernel_config()).api_key_value() == "env-key"
    assert fleet._current_api_key_hash() == compute_api_key_hash("env-key")


def test_a_settings_failure_that_is_not_oserror_reaches_the_caller(fleet, monkeypatch):
    settings_path().parent.mkdir(parents=True)
    settings_path().write_text("[1, 2]")
    monkeypatch.setenv(ENV, "env-key")
    with pytest.raises(Exception, match="must hold a JSON object"):
        fleet._require_api_key("browser open")


@pytest.mark.parametrize("env", [None, ""])
@pytest.mark.parametrize("label", ["browser delete", "proxy regions"])
def test_no_key_anywhere(fleet, monkeypatch, env, label):
    if env is not None:
        monkeypatch.setenv(ENV, env)
    with pytest.raises(CLIAuthRequiredError) as raised:
        fleet._require_api_key(label)
    assert raised.value.message == build_auth_error_message(label)
    assert fleet._current_api_key_hash() is None
    assert not settings_path().exists()


def test_the_key_is_never_logged(fleet, monkeypatch, log_records):
    records = log_records(LOGGER)
    monkeypatch.setenv(ENV, "planted-secret-key")
    fleet._require_api_key("browser open")
    fleet._current_api_key_hash()
    assert all("planted-secret-key" not in r.getMessage() for r in records())
