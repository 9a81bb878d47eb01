"""Browser processes and their debugging endpoint."""
