"""The command daemon's view of sessions: their opens and their browsers' runtimes."""
