"""Where the client keeps its files, and its stored settings."""

from __future__ import annotations

import os
import stat
from pathlib import Path

import pytest
from support.command_line import local_registry, refused
from support.console_script import run_console_script
from tide_loom_cli.conf import env, paths
from tide_loom_cli.conf.settings import clear_api_key, get_settings, save_api_key
from tide_loom_cli.errors import CLISettingsError
from tide_loom_kernel.config import KernelSettings


def test_root_defaults_to_the_home_directory(monkeypatch, tmp_path):
    monkeypatch.delenv(env.TIDELOOM_HOME)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert paths.root_dir() == tmp_path / ".tide-loom"
    assert paths.registry_path() == tmp_path / ".tide-loom" / "registry.db"


def test_root_from_the_environment_is_made_absolute(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(env.TIDELOOM_HOME, "relative/root")
    assert paths.root_dir() == tmp_path / "relative" / "root"
    assert paths.browser_profile_dir("b1") == tmp_path / "relative" / "root" / "profiles" / "b1"


@pytest.mark.parametrize(
    ("variables", "root"),
    [
        ({"HOME": "/daemon"}, "/daemon/.tide-loom"),
        ({"HOME": "/daemon", env.TIDELOOM_HOME: "~/tl"}, "/daemon/tl"),
        ({"HOME": "/daemon", env.TIDELOOM_HOME: "/srv/tl"}, "/srv/tl"),
    ],
)
def test_root_from_variables_laid_over_the_process(monkeypatch, variables, root):
    # The process's own variables name another root: only the laid-over ones count.
    monkeypatch.setenv("HOME", "/client")
    monkeypatch.setenv(env.TIDELOOM_HOME, "~/client-root")
    with env.reading_environ(variables):
        assert str(paths.root_dir()) == root
    assert paths.root_dir() == Path("/client/client-root")


@pytest.mark.parametrize("browser_id", ["", ".", "..", "../b", "a/b", "a\\b"])
def test_profile_dir_refuses_ids_that_leave_the_root(browser_id):
    with pytest.raises(ValueError, match="browser id"):
        paths.browser_profile_dir(browser_id)


def test_api_key_variable_is_the_kernels():
    assert env.TIDELOOM_API_KEY == "TIDE_LOOM_API_KEY"


def test_settings_without_a_file(tide_loom_home):
    settings = get_settings()
    assert (settings.api_key, settings.server_url, settings.root_dir) == (
        None,
        None,
        str(tide_loom_home),
    )


def test_saved_key_is_owner_only_and_read_back(tide_loom_home):
    path = tide_loom_home / "settings.json"
    path.parent.mkdir()
    path.write_text('{"server_url": "http://127.0.0.1:9"}')
    save_api_key(" key with blanks ")
    settings = get_settings()
    assert settings.api_key == " key with blanks "
    assert settings.server_url == "http://127.0.0.1:9"  # other settings kept
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert "key with blanks" not in repr(settings)


def test_clearing_the_key_keeps_the_other_settings(tide_loom_home):
    assert clear_api_key() is False
    path = tide_loom_home / "settings.json"
    path.parent.mkdir()
    path.write_text('{"server_url": "http://127.0.0.1:9", "api_key": "k"}')
    assert clear_api_key() is True
    assert (get_settings().api_key, get_settings().server_url) == (None, "http://127.0.0.1:9")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert clear_api_key() is False


def test_saving_into_a_missing_root_creates_it_private(tide_loom_home):
    save_api_key("k")
    assert stat.S_IMODE(os.stat(tide_loom_home).st_mode) == 0o700
    assert get_settings().api_key == "k"


BAD_SETTINGS = [
    (b"{broken", "not valid JSON"),
    (b"[]", "JSON object"),
    (b'{"api_key": 5}', '"api_key"'),
    (b'{"api_key": "\xffk"}', "not UTF-8 text (byte 0xff at position 13)"),
]


@pytest.mark.parametrize("content, says", BAD_SETTINGS)
def test_bad_settings_file_gives_an_error_naming_it(tide_loom_home, content, says):
    path = tide_loom_home / "settings.json"
    path.parent.mkdir()
    path.write_bytes(content)
    for call in (get_settings, lambda: save_api_key("k")):
        with pytest.raises(CLISettingsError) as raised:
            call()
        assert str(path) in raised.value.message and says in raised.value.message
    assert path.read_bytes() == content  # a bad file is never overwritten


@pytest.mark.parametrize("command", [("browser", "list"), ("browser", "delete")])
def test_a_settings_file_that_is_not_utf8_is_named_by_every_command(tide_loom_home, command):
    stealth = local_registry().create_browser(type="stealth", name="kept")
    path = tide_loom_home / "settings.json"
    path.write_bytes(b'{"api_key": "\xff"}')
    args = (*command, stealth.id) if command[-1] == "delete" else command

    ran = run_console_script(*args)

    assert str(path) in refused(ran, "CLI_SETTINGS_INVALID")
    assert local_registry().get_browser(stealth.id) == stealth


def test_kernel_config_feeds_the_kernel_settings(monkeypatch, tide_loom_home):
    save_api_key("k")
    config = get_settings().kernel_config()
    assert config == {
        "server_url": None,
        "api_key": "k",
        "root_dir": str(tide_loom_home / "kernel"),
    }
    monkeypatch.setenv(env.TIDELOOM_SERVER_URL, "http://127.0.0.1:8123/")
    monkeypatch.setenv(env.TIDELOOM_KERNEL_ROOT, "/srv/kernel")
    kernel = KernelSettings.from_config(get_settings().kernel_config())
    assert kernel.server_url == "http://127.0.0.1:8123"
    assert kernel.api_key_value() == "k"
    assert kernel.root_dir == "/srv/kernel"
