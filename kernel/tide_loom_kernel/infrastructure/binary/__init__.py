"""Installed browser, gateway and relay binaries."""
