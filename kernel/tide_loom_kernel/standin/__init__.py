"""Stand-ins for what lies outside the kernel: the product's server and the binaries it serves.

They let the kernel's start flow run for real on one machine: ``server.StandInServer`` plays
the server on 127.0.0.1, and the archives it serves hold small executables of our own
(``kernel_binary``, ``gateway_binary``) that behave, or misbehave on request, like the browser
kernel, the proxy gateway and the relay client.
"""
