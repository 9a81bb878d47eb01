"""Entry point of the ``tide-loom`` console script."""

from __future__ import annotations

from tide_loom_cli.app import create_app

app = create_app()

if __name__ == "__main__":
    app()
