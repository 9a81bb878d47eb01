"""Clients of the product server."""
