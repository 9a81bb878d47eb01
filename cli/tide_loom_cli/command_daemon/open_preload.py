"""What a ``browser open`` in the command daemon would otherwise load or find out on first use,
done at the daemon's start, before it serves a request.

A forwarded command lays its client's variables and ``PYTHONPATH`` entries over the daemon's
environment and import path while it runs, and an open does not wait for it. A module an open
imported for the first time at such a moment would be found through the client's entries first:
a ``certifi`` of the client's choosing would then decide, for the rest of the daemon's life,
which servers it trusts. The HTTP library loads its transport on first use, and the registry's
first use and the proxy push import their modules inside functions; so the daemon imports them
all here, from its own path. The temporary folder, where the sessions' sockets live, is found
once per process, from the variables in force then; so it is found here too, from the daemon's
own.
"""

from __future__ import annotations

import importlib
import tempfile

from tide_loom_cli.command_daemon.request_env import search_daemon_path_in_opens

# In the order a first open loads them.
OPEN_MODULES = (
    # The registry's first use: the migration, the kernel's browser listing.
    "tide_loom_cli.stealth_registry_sync",
    "tide_loom_cli.registry_migration",
    "tide_loom_cli.registry.database",
    "tide_loom_kernel.application.browser_manager",
    # A chrome-direct browser's profile.
    "tide_loom_cli.session.drivers.chrome_discovery",
    # The HTTP library's transport, with what it loads on its first request.
    "certifi",
    "h11",
    "sniffio",
    "anyio",
    "anyio._backends._asyncio",
    "httpcore",
)


def preload_for_opens() -> None:
    """Find the temporary folder and import the modules of ``OPEN_MODULES`` (one already loaded
    costs a look-up). A module that cannot be imported now is left to the step that needs it,
    which then says what is wrong. What an open still loads on first use (what only some of
    the daemon's settings need) is searched on the daemon's own path."""
    search_daemon_path_in_opens()
    tempfile.gettempdir()
    for name in OPEN_MODULES:
        try:
            importlib.import_module(name)
        except ImportError:
            continue
