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


async def test_the_daemons_first_open_beside_a_forwarded_command_with_its_own_packages(
    product_server, sessions, tide_loom_home, tmp_path
):
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    settings = {"api_key": "account-key-1", "server_url": product_server.base_url}
    (tide_loom_home / "settings.json").write_text(json.dumps(settings))
    sessions.used.add("work")
    # The home has no registry yet: the open's parse lists the server's browsers over HTTP.
    browser_id = product_server.browser_resources.add("shop", proxy_type=0, proxy_region="us")
    client_path = tmp_path / "client-path"
    for name in CLIENT_PACKAGES:
        client_package(client_path, name)
    request = {
        "globals": {"session": "work", "format": "json"},
        "command_params": {"browser_id": browser_id, "url": "https://example.org/"},
    }
    # The sessions' sockets live in the temporary folder: the client's must stay empty.
    client_tmp = tmp_path / "client-tmp"
    client_tmp.mkdir()
    client_env = {"PYTHONPATH": str(client_path), "TMPDIR": str(client_tmp)}

    ran = await asyncio.to_thread(
        subprocess.run,
        [sys.executable, str(PROGRAM), json.dumps(request), json.dumps(client_env),
         str(client_path)],
        capture_output=True, text=True, env=dict(os.environ), timeout=120,
    )  # fmt: skip

    assert ran.returncode == 0, ran.stderr
    outcome = json.loads(ran.stdout)
    assert outcome == {"answer": "OpenResult", "error": None, "searched": [], "held": []}
    assert sorted(p.name for p in client_path.iterdir()) == sorted(CLIENT_PACKAGES)
    assert list(client_tmp.iterdir()) == []
