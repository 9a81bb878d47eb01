"""Kernel services; the browser start service is a native module in this package."""
