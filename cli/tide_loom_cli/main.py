"""Entry point of the ``tide-loom`` console script."""

from __future__ import annotations

import gc

from tide_loom_cli.app import create_app

app = create_app()

# What the start made (modules, models, the command tree) lives as long as the process. Left
# to the collector, it would be walked again by every full collection and once more at exit,
# which costs a short command a tenth of its time.
gc.freeze()

if __name__ == "__main__":
    app()
