"""Browser profiles: the local Chrome profiles on this machine and copying one into a browser."""
