"""The local proxy gateway process."""
