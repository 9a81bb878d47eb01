"""The ``tide-loom`` console script."""

from __future__ import annotations

import sys

from tide_loom_cli.session.ahead import server_started_ahead_of_open


def main() -> None:
    # Entered before the command line loads: a cold open's session server loads meanwhile.
    with server_started_ahead_of_open(sys.argv[1:]):
        from tide_loom_cli.main import app

        app()


if __name__ == "__main__":
    main()
