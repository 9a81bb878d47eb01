"""Helpers shared by the tests of every tree: import them as `support.<module>`; the fixtures in
`support.fixtures` are registered for the whole suite by tests/conftest.py."""
