"""IPC between the kernel and the browsers it starts."""
