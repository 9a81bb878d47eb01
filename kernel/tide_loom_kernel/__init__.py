"""Kernel side of tide-loom: browser runtimes, binaries and the product server client."""
