"""Entry point of the ``tide-loom`` console script."""

from __future__ import annotations

import gc

# The start makes what lives as long as the process (modules, models, the command tree) and
# next to no garbage. Collecting while it runs, then walking all of it again on every full
# collection and at exit, would cost a short command a sixth of its time.
_collecting = gc.isenabled()
gc.disable()
try:
    from tide_loom_cli.app import create_app

    app = create_app()
finally:
    gc.freeze()
    # One command per process, whose objects are freed by their counts or live until its
    # answer is written: collecting the young ones every 700 new objects would walk a long
    # listing's records again and again and find nothing. Cycles still get collected.
    gc.set_threshold(100_000)
    if _collecting:
        gc.enable()

if __name__ == "__main__":
    app()
