"""Records, enumerations and error codes shared by the kernel's services."""
