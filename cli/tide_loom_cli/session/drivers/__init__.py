"""How sessions find and drive the browsers on this machine."""
