"""Helpers shared by the tests of every tree, imported as `support.<module>`.

- fixtures: the pytest plugin (registered by tests/conftest.py) with the fixtures every tree has.
- fast_clock: `FastClock`, a module's own `asyncio` name with its fixed waits cut short.
- recorders: log records of one logger, timing records, a stand-in logger, record filters, a
  recorder of calls to a host function.
- daemon: requests of the command daemon, as its handlers receive them.
- builders: installer archives, gateway launch payloads and the answer of an open.
- chrome_layout: Chrome's files under a test's home directory (profiles, cookies, local storage,
  the lock of a running Chrome); the `chrome_home` fixture hands one out.
- processes: the guard that ends what a test started.
- polling: `eventually` (awaiting) and `wait_until` (sleeping), waiting for another process,
  thread or task.
- ports: loopback ports held for a whole test, refused or kept for a child to listen on.
- inherited_signals: a SIGHUP the run inherited ignored, at its default again in what it starts.
- sessions: `Sessions`, session browser servers started and stopped by a test.
- command_line: `run_cli`, the `tide-loom` command line run in process with its JSON answer.
- module_sources: what each native module's C++ sources look up and import.
- listed_browser: the fields of a `browser list` item and `listed_item`, one built from them.
"""
