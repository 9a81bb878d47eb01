"""The local command daemon that serves the command-line client's requests."""
