"""Adapters to the outside world: HTTP, processes, files and IPC sockets."""
