"""An open never imports through a forwarded command's path: the modules it needs (the HTTP
library's transport, the registry's first use) are loaded with the daemon, from its own path, so
the packages a client lays over that path never run in the daemon nor stay in its modules. The
temporary folder, found once per process, is the daemon's too."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import support

PROGRAM = Path(support.__file__).parent / "daemon_first_open.py"
# Each notes that it ran, beside its folder.
CLIENT_PACKAGES = ("certifi", "trio")


def client_package(folder: Path, name: str) -> None:
    package = folder / name
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(
        "import pathlib\n"
        f"pathlib.Path(__file__).parent.with_name('{name}-ran').touch()\n"
        "def where():\n"
        "    return __file__\n"
    )


async def first_open_beside(
    request: dict, client_env: dict[str, str], client_path: Path, daemon_env=None
) -> dict:
    """The outcome of a fresh daemon process's first open beside a forwarded command."""
    ran = await asyncio.to_thread(
        subprocess.run,
        [sys.executable, str(PROGRAM), json.dumps(request), json.dumps(client_env),
         str(client_path)],
        capture_output=True, text=True, env={**os.environ, **(daemon_env or {})}, timeout=120,
    )  # fmt: skip
    assert ran.returncode == 0, ran.stderr
    return json.loads(ran.stdout)


def open_request(product_server, home: Path) -> dict:
    """An open in session "work" of a browser the server has, from a keyed home with no registry
    yet (the open's parse lists the server's browsers over HTTP)."""
    home.mkdir(parents=True, exist_ok=True)
    settings = {"api_key": "account-key-1", "server_url": product_server.base_url}
    (home / "settings.json").write_text(json.dumps(settings))
    browser_id = product_server.browser_resources.add("shop", proxy_type=0, proxy_region="us")
    return {
        "globals": {"session": "work", "format": "json"},
        "command_params": {"browser_id": browser_id, "url": "https://example.org/"},
    }


async def test_the_daemons_first_open_beside_a_forwarded_command_with_its_own_packages(
    product_server, sessions, tide_loom_home, tmp_path
):
    request = open_request(product_server, tide_loom_home)
    sessions.used.add("work")
    client_path = tmp_path / "client-path"
    for name in CLIENT_PACKAGES:
        client_package(client_path, name)
    # The sessions' sockets live in the temporary folder: the client's must stay empty.
    client_tmp = tmp_path / "client-tmp"
    client_tmp.mkdir()
    client_env = {"PYTHONPATH": str(client_path), "TMPDIR": str(client_tmp)}

    outcome = await first_open_beside(request, client_env, client_path)
    assert outcome == {"answer": "OpenResult", "error": None, "searched": [], "held": []}
    assert sorted(p.name for p in client_path.iterdir()) == sorted(CLIENT_PACKAGES)
    assert list(client_tmp.iterdir()) == []


async def test_an_import_only_some_opens_make_never_runs_a_forwarded_commands_package(
    product_server, sessions, tide_loom_home, tmp_path
):
    # The daemon's own proxy is a SOCKS one: its HTTP client loads the SOCKS package when the
    # open first makes a request, which nothing could load ahead where it is not installed.
    request = open_request(product_server, tide_loom_home)
    sessions.used.add("work")
    client_path = tmp_path / "client-path"
    client_package(client_path, "socksio")
    daemon_env = {"ALL_PROXY": "socks5://127.0.0.1:9", "NO_PROXY": "127.0.0.1,localhost"}

    outcome = await first_open_beside(
        request, {"PYTHONPATH": str(client_path)}, client_path, daemon_env
    )

    assert outcome["held"] == []
    assert [p.name for p in client_path.iterdir()] == ["socksio"]
