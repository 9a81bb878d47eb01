"""What a stealth browser keeps in the kernel's folder, through the `tide-loom` console script: its
files there are named by a runtime id of its tide-loom root (two roots may share one kernel
folder, each with a browser of the same id), a start lock that is no file is met with advice,
and `browser delete` leaves no kernel log of the browser."""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from support.console_script import run_console_script
from support.sessions import kill_servers_of
from tide_loom_cli.command_daemon.session.state_store import runtime_id_for
from tide_loom_kernel.standin.server import StandInServer

from .session_commands import CONSOLE_SESSION, URL

SESSION = CONSOLE_SESSION


def settle_in(root: Path, server: StandInServer) -> dict[str, str]:
    """A tide-loom root whose account is on `server`; the variables its commands run with."""
    root.mkdir(parents=True, exist_ok=True)
    settings = {"api_key": "account-key-1", "server_url": server.base_url}
    (root / "settings.json").write_text(json.dumps(settings))
    return {"TIDE_LOOM_HOME": str(root), "TIDE_LOOM_SERVER_URL": server.base_url}


def run(*args: str, env: dict[str, str] | None = None) -> dict:
    ran = run_console_script(*args, env=env)
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    return json.loads(ran.stdout)


def create(env: dict[str, str] | None = None) -> str:
    created = run("browser", "create", "--type", "stealth", "--name", "shop", "--desc", "",
                  env=env)  # fmt: skip
    return created["id"]


def open_in_session(browser_id: str, env: dict[str, str] | None = None):
    return run_console_script("--session", SESSION, "browser", "open", browser_id, URL, env=env)


@pytest.fixture
def browser_id(product_server, tide_loom_home) -> str:
    settle_in(tide_loom_home, product_server)
    return create()


def plant_a_link(path: Path) -> None:
    path.symlink_to(path.with_name("elsewhere"))


def plant_a_folder(path: Path) -> None:
    path.mkdir()


@pytest.mark.parametrize("plant", [plant_a_link, plant_a_folder], ids=["link", "folder"])
def test_a_start_lock_that_is_no_file_is_met_with_advice(
    console_sessions, browser_id, tide_loom_home, plant
):
    records = tide_loom_home / "kernel" / "runtime" / "records"
    records.mkdir(parents=True)
    lock = records / f"{runtime_id_for(f'stealth:{browser_id}')}.start.lock"
    plant(lock)

    opened = open_in_session(browser_id)

    assert opened.exit_code == 1, opened.stdout
    error = json.loads(opened.stdout)["error"]
    assert f"Cannot open the browser's start lock {lock}: " in error and "\n" not in error
    assert error.endswith(
        "Remove that file if it is not a regular file, then run the command again."
    )
    assert not (records / "elsewhere").exists()
    if lock.is_symlink():
        lock.unlink()
    else:
        lock.rmdir()
    assert open_in_session(browser_id).exit_code == 0


def test_a_deleted_browser_leaves_no_kernel_log(console_sessions, browser_id, tide_loom_home):
    opened = open_in_session(browser_id)
    assert opened.exit_code == 0, opened.stdout + opened.stderr
    runtime_id = runtime_id_for(json.loads(opened.stdout)["browser_key"])
    log = tide_loom_home / "kernel" / "logs" / f"kernel-{runtime_id}.log"
    assert log.is_file()
    run("session", "close", SESSION)

    run("browser", "delete", browser_id)

    assert not log.exists()


@pytest.fixture
def other_root(tmp_path):
    """(a second tide-loom root's variables, on a server of its own); its session is closed, and
    any server of it left killed, at the end."""
    with StandInServer() as server:
        env = settle_in(tmp_path / "other-home", server)
        yield env
        run_console_script("session", "close", SESSION, env=env)
        kill_servers_of(SESSION, env["TIDE_LOOM_HOME"])


def test_two_roots_sharing_a_kernel_folder_each_run_their_browser_of_one_id(
    console_sessions, product_server, tide_loom_home, other_root, tmp_path, monkeypatch
):
    """Two accounts, each with its own first browser: the same id on two servers."""
    monkeypatch.setenv("TIDE_LOOM_KERNEL_ROOT", str(tmp_path / "shared-kernel"))
    ours = create(settle_in(tide_loom_home, product_server))
    theirs = create(other_root)
    assert ours == theirs

    first = open_in_session(ours)
    second = open_in_session(theirs, env=other_root)

    for opened in (first, second):
        assert opened.exit_code == 0, opened.stdout + opened.stderr
    pids = {json.loads(opened.stdout)["browser_pid"] for opened in (first, second)}
    assert len(pids) == 2
