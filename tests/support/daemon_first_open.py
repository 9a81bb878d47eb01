"""A command daemon's first open, in a process of its own: the daemon loads its two modules, then
a forwarded command holds its client's variables while the process's first open runs.

    python daemon_first_open.py REQUEST CLIENT_ENV CLIENT_FOLDER   (the first two as JSON)

Prints one JSON object: "answer", the name of the open's answer type; "searched", the modules
that any thread but the forwarded command's looked for on the import path while that command
ran; and "held", each place ("module.attribute") where a module of the daemon holds a module
loaded from CLIENT_FOLDER.
"""

from __future__ import annotations

import asyncio
import importlib
import json
import sys
import threading
import types
from pathlib import Path


class Searches:
    """An import-path finder that finds nothing and notes what the other threads look for."""

    def __init__(self) -> None:
        self.names: list[str] = []
        self.forwarded: threading.Thread | None = None

    def find_spec(self, name, path=None, target=None):
        if threading.current_thread() is not self.forwarded:
            self.names.append(name)
        return None


def forwarded_command(courier, client_env: dict[str, str], leave: threading.Event):
    """A forwarded command for a thread of its own (not started yet), which stays inside its
    overlay until `leave` is set; and the event it sets once inside."""
    inside = threading.Event()

    def hold(command, params):
        inside.set()
        leave.wait(120)

    courier._handle_auth = hold
    thread = threading.Thread(
        target=courier.handle_forwarded_command,
        args=("auth.login", {"globals": {}, "env": client_env}),
    )
    return thread, inside


def loaded_from(module: object, folder: Path) -> bool:
    file = getattr(module, "__file__", None)
    return isinstance(file, str) and Path(file).is_relative_to(folder)


def held_from(folder: Path) -> list[str]:
    held = []
    for name, module in list(sys.modules.items()):
        if module is None or loaded_from(module, folder):
            continue
        for attribute, value in list(vars(module).items()):
            if isinstance(value, types.ModuleType) and loaded_from(value, folder):
                held.append(f"{name}.{attribute}")
    return held


def main(request: dict, client_env: dict[str, str], client_folder: Path) -> dict:
    portal = importlib.import_module("tide_loom_cli.command_daemon.portal")
    courier = importlib.import_module("tide_loom_cli.command_daemon.courier")
    searches = Searches()
    sys.meta_path.insert(0, searches)
    leave = threading.Event()
    thread, inside = forwarded_command(courier, client_env, leave)
    searches.forwarded = thread
    thread.start()
    try:
        if not inside.wait(60):
            raise TimeoutError("the forwarded command never started")
        answer = asyncio.run(portal.open_browser(request))
    finally:
        leave.set()
        thread.join(60)
    return {
        "answer": type(answer).__name__,
        "error": getattr(answer, "error", None),
        "searched": searches.names,
        "held": held_from(client_folder.resolve()),
    }


if __name__ == "__main__":
    request, client_env = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    print(json.dumps(main(request, client_env, Path(sys.argv[3]))))
