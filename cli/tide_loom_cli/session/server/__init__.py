"""A session's browser server: a process per session that runs its browser and answers the
daemon's actions on an owner-only Unix socket (``python -m tide_loom_cli.session.server``)."""
