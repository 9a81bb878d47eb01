"""The request's environment for the length of one forwarded command: variables, search path,
a sitecustomize file along it, the modules that path brings in, and the one lock that keeps two
overlays from ever mixing."""

from __future__ import annotations

import gc
import os
import sys
import threading
from pathlib import Path

import pytest
from support.daemon import daemon_request
from support.polling import wait_until
from support.request_env import waits_for_request_env


@pytest.fixture
def lock(courier):
    return courier._ENV_OVERLAY_LOCK


@pytest.fixture
def site_dirs(tmp_path: Path):
    """`site_dirs(name, sitecustomize=None, **modules)`: a directory for PYTHONPATH, with a
    sitecustomize.py and module files when given their source."""

    def make(name: str, sitecustomize: str | None = None, **modules: str) -> str:
        directory = tmp_path / name
        directory.mkdir()
        if sitecustomize is not None:
            (directory / "sitecustomize.py").write_text(sitecustomize)
        for module, source in modules.items():
            (directory / f"{module}.py").write_text(source)
        return str(directory)

    return make


# Marks each run of a sitecustomize file, in the file the request names in MARKS.
MARK = 'import os\nwith open(os.environ["MARKS"], "a") as f:\n    f.write("{}\\n")\n'


def runs(marks: Path) -> list[str]:
    return marks.read_text().split() if marks.exists() else []


@pytest.mark.parametrize("values", [None, [("A", "1")], "A=1", {}, 5])
def test_no_overlay_without_a_non_empty_dictionary(courier, lock, values, tmp_path):
    environ, path = dict(os.environ), sys.path
    with courier._temporary_env(values) as entered:
        assert entered is None
        # No variables to lay over, yet the command runs alone all the same.
        assert lock.locked()
        sys.path.append(str(tmp_path))
    assert not lock.locked()
    assert dict(os.environ) == environ
    assert sys.path is path and sys.path[-1] == str(tmp_path)


def test_variables_are_set_during_the_block_and_put_back_after(courier, lock, monkeypatch):
    monkeypatch.setenv("TL_CHANGED", "before")
    monkeypatch.delenv("TL_ADDED", raising=False)
    monkeypatch.delenv("1", raising=False)
    monkeypatch.delenv("TL_OTHER", raising=False)
    environ = dict(os.environ)
    values = {"TL_CHANGED": "during", "TL_ADDED": 5, 1: 5, "TL_DROPPED": None}
    with courier._temporary_env(values):
        assert os.environ["TL_CHANGED"] == "during" and os.environ["TL_ADDED"] == "5"
        assert os.environ["1"] == "5" and "TL_DROPPED" not in os.environ
        assert lock.locked()
        os.environ["TL_ADDED"] = "changed by the command"
        os.environ["TL_OTHER"] = "set by the command"
    assert not lock.locked()
    assert os.environ.pop("TL_OTHER") == "set by the command"
    assert dict(os.environ) == environ


def test_the_later_of_two_keys_with_one_text_wins(courier):
    with courier._temporary_env({1: "int key", "1": "text key"}):
        assert os.environ["1"] == "text key"
    assert "1" not in os.environ


def test_only_none_values_still_restore_the_search_path(courier, lock, tmp_path):
    path = list(sys.path)
    with courier._temporary_env({"TL_NONE": None}):
        assert lock.locked() and "TL_NONE" not in os.environ
        sys.path.insert(0, str(tmp_path))
    assert sys.path == path


@pytest.mark.parametrize(
    "exit_by",
    ["return", "exception", "base exception", "generator exit", "collected"],
)
def test_environment_and_search_path_are_restored_on_every_exit(
    courier, lock, site_dirs, monkeypatch, exit_by
):
    monkeypatch.setenv("TL_KEPT", "daemon")
    environ, path, path_list = dict(os.environ), list(sys.path), sys.path
    values = {"TL_KEPT": "client", "TL_NEW": "x", "PYTHONPATH": site_dirs("a")}

    if exit_by in ("return", "exception", "base exception"):
        error = {"exception": KeyError("k"), "base exception": KeyboardInterrupt()}.get(exit_by)
        try:
            with courier._temporary_env(values):
                sys.path.append("added by the command")
                if error is not None:
                    raise error
        except BaseException as caught:
            assert caught is error
    elif exit_by == "generator exit":
        manager = courier._temporary_env(values)
        manager.__enter__()
        assert os.environ["TL_NEW"] == "x" and lock.locked()
        manager.gen.close()
    else:
        generator = courier._temporary_env.__wrapped__(values)
        next(generator)
        assert lock.locked()
        del generator
        gc.collect()

    assert dict(os.environ) == environ
    assert sys.path == path and sys.path is path_list
    assert not lock.locked()


def test_pythonpath_entries_go_to_the_front_in_their_order(courier, site_dirs):
    a, b = site_dirs("a"), site_dirs("b")
    path = list(sys.path)
    with courier._temporary_env({"PYTHONPATH": os.pathsep.join([b, a, b])}):
        assert sys.path[:2] == [a, b] and sys.path[2:] == path
    with courier._temporary_env({"PYTHONPATH": os.pathsep.join([a, b])}):
        assert sys.path[:2] == [a, b]
    assert sys.path == path


def test_an_entry_already_on_the_path_keeps_its_place_and_its_sitecustomize_runs(
    courier, site_dirs, tmp_path, monkeypatch
):
    marks = tmp_path / "marks"
    a = site_dirs("a", sitecustomize=MARK.format("a"))
    monkeypatch.setattr(sys, "path", [*sys.path[:1], a, *sys.path[1:]])
    path = list(sys.path)
    with courier._temporary_env({"PYTHONPATH": a, "MARKS": str(marks)}):
        assert sys.path == path
    assert runs(marks) == ["a"]


def test_a_daemon_pythonpath_is_never_applied(courier, site_dirs, monkeypatch, tmp_path):
    marks = tmp_path / "marks"
    monkeypatch.setenv("PYTHONPATH", site_dirs("daemon", sitecustomize=MARK.format("daemon")))
    path = list(sys.path)
    with courier._temporary_env({"MARKS": str(marks)}):
        assert sys.path == path
    assert runs(marks) == []


def test_separators_only_insert_nothing_but_set_the_variable(courier, tmp_path):
    path = list(sys.path)
    separators = os.pathsep * 3
    with courier._temporary_env({"PYTHONPATH": separators}):
        assert sys.path == path and os.environ["PYTHONPATH"] == separators


def test_only_the_first_sitecustomize_runs_with_the_request_in_force(courier, site_dirs, tmp_path):
    marks = tmp_path / "marks"
    first = site_dirs(
        "first",
        sitecustomize=MARK.format("first")
        + "import sys\nassert sys.path[0] == "
        + repr(str(tmp_path / "none"))
        + "\n",
    )
    second = site_dirs("second", sitecustomize=MARK.format("second"))
    pythonpath = os.pathsep.join([str(tmp_path / "none"), first, second])
    values = {"PYTHONPATH": pythonpath, "MARKS": str(marks)}
    for _ in range(2):
        with courier._temporary_env(values):
            pass
    assert runs(marks) == ["first", "first"]


def test_a_sitecustomize_that_raises_restores_and_releases(courier, lock, site_dirs):
    a = site_dirs(
        "a", sitecustomize="import os\nos.environ['TL_SITE'] = 'ran'\nraise OSError('site broke')\n"
    )
    environ, path = dict(os.environ), list(sys.path)
    body_ran = []
    with pytest.raises(OSError, match="site broke"):
        with courier._temporary_env({"PYTHONPATH": a, "TL_NEW": "1"}):
            body_ran.append(True)
    assert body_ran == []
    assert os.environ.pop("TL_SITE") == "ran"  # a name the request did not set stays
    assert dict(os.environ) == environ and sys.path == path
    assert not lock.locked()


def test_a_variable_the_environment_refuses_restores_what_was_set(courier, lock):
    environ, path = dict(os.environ), list(sys.path)
    with pytest.raises(ValueError, match="embedded null byte"):
        with courier._temporary_env({"TL_FIRST": "1", "TL_SECOND": "bad\x00value"}):
            pytest.fail("the block must not run")
    assert dict(os.environ) == environ and sys.path == path
    assert not lock.locked()


def test_a_value_without_a_text_fails_before_anything_changes(courier, lock):
    class NoText:
        def __str__(self):
            raise RuntimeError("no text")

    environ = dict(os.environ)
    with pytest.raises(RuntimeError, match="no text"):
        with courier._temporary_env({"TL_FIRST": "1", "TL_SECOND": NoText()}):
            pytest.fail("the block must not run")
    assert dict(os.environ) == environ and not lock.locked()


def test_a_dictionary_subclass_is_an_overlay(courier):
    class Env(dict):
        pass

    with courier._temporary_env(Env(TL_SUB="yes")):
        assert os.environ["TL_SUB"] == "yes"
    assert "TL_SUB" not in os.environ


def test_a_restore_failure_replaces_the_exception_and_still_releases(courier, lock, monkeypatch):
    manager = courier._temporary_env({"TL_RESTORE": "1"})
    manager.__enter__()
    # The saved search path can no longer be put back: the restore fails at its first step.
    monkeypatch.setattr(sys, "path", ())
    failure = KeyError("in the block")
    with pytest.raises(TypeError) as caught:
        manager.__exit__(KeyError, failure, None)
    assert caught.value.__context__ is failure
    assert not lock.locked()


# Modules the request's own path entries bring in.


def test_modules_from_the_requests_path_do_not_outlive_it(courier, site_dirs, tmp_path):
    first = site_dirs(
        "first", sitecustomize="import tl_request_plugin\n", tl_request_plugin="ANSWER = 'first'\n"
    )
    second = site_dirs(
        "second",
        sitecustomize="import tl_request_plugin\n",
        tl_request_plugin="ANSWER = 'second'\n",
    )
    seen = []
    for directory in (first, second):
        with courier._temporary_env({"PYTHONPATH": directory}):
            seen.append(sys.modules["tl_request_plugin"].ANSWER)
        assert "tl_request_plugin" not in sys.modules
    assert seen == ["first", "second"]


def test_modules_from_elsewhere_stay_imported(courier, site_dirs, monkeypatch):
    daemon_dir = site_dirs("daemon", tl_daemon_plugin="ANSWER = 'daemon'\n")
    monkeypatch.setattr(sys, "path", [daemon_dir, *sys.path])
    request_dir = site_dirs("request", tl_from_request="ANSWER = 'request'\n")
    monkeypatch.delitem(sys.modules, "tl_daemon_plugin", raising=False)
    # The daemon's own entry named again by the request is not the request's code.
    values = {"PYTHONPATH": os.pathsep.join([request_dir, daemon_dir])}
    with courier._temporary_env(values):
        import tl_daemon_plugin  # noqa: F401
        import tl_from_request  # noqa: F401
    assert "tl_from_request" not in sys.modules
    assert sys.modules.pop("tl_daemon_plugin").ANSWER == "daemon"


def daemon_package(root: Path, name: str) -> Path:
    """A package of the daemon's own, with a class and a module that imports it lazily."""
    package = root / name
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("class ProxyType:\n    pass\n")
    (package / "lazy.py").write_text(f"from {name} import ProxyType\n")
    return root


@pytest.fixture
def forget_modules():
    """`forget_modules(prefix)`: modules under that name are gone again after the test."""
    prefixes: list[str] = []
    yield prefixes.append
    for name in list(sys.modules):
        if any(name == p or name.startswith(p + ".") for p in prefixes):
            del sys.modules[name]


@pytest.mark.parametrize("wide", ["root", "venv", "home", "site spelled otherwise"])
def test_a_daemon_module_first_imported_under_a_wide_entry_stays_one_module(
    courier, tmp_path, monkeypatch, forget_modules, wide
):
    # The daemon's site directory lies below the entry the request names.
    home = tmp_path / "home"
    site = daemon_package(home / "venv" / "lib" / "site-packages", "tl_daemon_kinds")
    monkeypatch.setattr(sys, "path", [str(site), *sys.path])
    forget_modules("tl_daemon_kinds")
    entry = {
        "root": "/",
        "venv": str(home / "venv"),
        "home": str(home),
        "site spelled otherwise": f"{site}/",
    }[wide]

    with courier._temporary_env({"PYTHONPATH": entry}):
        from tl_daemon_kinds.lazy import ProxyType as during

    from tl_daemon_kinds.lazy import ProxyType as after

    # Found through the daemon's own entry: not run a second time, no second class.
    assert after is during
    assert sys.modules["tl_daemon_kinds"].ProxyType is during


def test_the_extraction_handlers_lazy_imports_survive_a_request_rooted_at_slash(
    courier, monkeypatch
):
    host = "tide_loom_cli.commands.stealth_extract"
    monkeypatch.delitem(sys.modules, host, raising=False)
    request = daemon_request(command_params={}, env={"PYTHONPATH": "/"})

    courier.handle_forwarded_command("stealth-extract", request)
    loaded = sys.modules.get(host)
    courier.handle_forwarded_command("stealth-extract", request)

    assert loaded is not None and sys.modules.get(host) is loaded


def test_a_namespace_package_of_the_request_is_forgotten(courier, tmp_path, forget_modules):
    request_dir = tmp_path / "request"
    (request_dir / "tl_request_ns").mkdir(parents=True)
    (request_dir / "tl_request_ns" / "plugin.py").write_text("ANSWER = 'request'\n")
    forget_modules("tl_request_ns")

    with courier._temporary_env({"PYTHONPATH": str(request_dir)}):
        import tl_request_ns.plugin

        assert tl_request_ns.plugin.ANSWER == "request"

    assert "tl_request_ns" not in sys.modules and "tl_request_ns.plugin" not in sys.modules
    # Nothing of the request's is left to load its code from.
    with pytest.raises(ModuleNotFoundError):
        import tl_request_ns.plugin  # noqa: F401, F811


# Two overlays never mix, whichever threads run them.


@pytest.mark.parametrize("env", [None, {}], ids=["no env", "empty env"])
def test_a_command_without_variables_never_sees_another_requests(courier, lock, monkeypatch, env):
    inside, leave = threading.Event(), threading.Event()
    seen = []

    def handle(command, params):
        if command == "auth.login":
            inside.set()
            leave.wait(60)
        else:
            seen.append(os.environ.get("TL_WHO"))

    monkeypatch.setattr(courier, "_handle_auth", handle)
    first = threading.Thread(
        target=courier.handle_forwarded_command,
        args=("auth.login", daemon_request(env={"TL_WHO": "first"})),
    )
    first.start()
    assert inside.wait(30)
    second = threading.Thread(
        target=courier.handle_forwarded_command, args=("auth.poll", daemon_request(env=env))
    )
    second.start()
    wait_until(lambda: seen or waits_for_request_env(second), timeout=20)
    leave.set()
    first.join(30)
    second.join(30)

    assert seen == [None] and not lock.locked()


@pytest.mark.parametrize(
    ("outer", "inner"),
    [({"TL_OUTER": "1"}, {"TL_INNER": "1"}), ({"TL_OUTER": "1"}, None), (None, {"TL_INNER": "1"})],
    ids=["both with env", "inner without", "outer without"],
)
def test_a_nested_forwarded_command_on_the_same_thread_raises(
    courier, lock, monkeypatch, outer, inner
):
    def handle(command, params):
        if command == "auth.login":
            return courier.handle_forwarded_command("auth.poll", daemon_request(env=inner))
        pytest.fail("the nested command must not run")

    monkeypatch.setattr(courier, "_handle_auth", handle)
    outcome = []

    def outer_command():
        try:
            courier.handle_forwarded_command("auth.login", daemon_request(env=outer))
        except RuntimeError as error:
            outcome.append(error)

    # On a thread of its own: were it to wait for itself, the test would still end.
    thread = threading.Thread(target=outer_command, daemon=True)
    thread.start()
    thread.join(30)

    assert not thread.is_alive(), "the nested command waits for the outer one for ever"
    [error] = outcome
    assert "already holds the daemon's request environment" in str(error)
    assert not lock.locked()
    assert "TL_OUTER" not in os.environ and "TL_INNER" not in os.environ


def test_a_second_overlay_waits_for_the_first_to_be_restored(courier, lock):
    entered, release = threading.Event(), threading.Event()
    events = []

    def first():
        with courier._temporary_env({"TL_WHO": "first"}):
            events.append(("first in", os.environ["TL_WHO"]))
            entered.set()
            release.wait()
            events.append(("first out", os.environ["TL_WHO"]))

    def second():
        with courier._temporary_env({"TL_WHO": "second"}):
            events.append(("second in", os.environ["TL_WHO"]))

    one = threading.Thread(target=first)
    one.start()
    assert entered.wait(60)
    two = threading.Thread(target=second)
    two.start()
    assert lock.locked() and os.environ["TL_WHO"] == "first"
    release.set()
    one.join(60)
    two.join(60)
    assert events == [("first in", "first"), ("first out", "first"), ("second in", "second")]
    assert "TL_WHO" not in os.environ and not lock.locked()


def test_many_threads_each_see_only_their_own_request(courier, lock, site_dirs):
    directories = [site_dirs(f"d{n}") for n in range(4)]
    path = list(sys.path)
    mixed = []
    barrier = threading.Barrier(len(directories))

    def worker(n: int, directory: str) -> None:
        barrier.wait()
        for round_ in range(50):
            mine = f"{n}-{round_}"
            with courier._temporary_env({"TL_MINE": mine, "PYTHONPATH": directory}):
                for _ in range(5):
                    if os.environ["TL_MINE"] != mine or sys.path[0] != directory:
                        mixed.append((mine, os.environ.get("TL_MINE"), sys.path[0]))
                    os.sched_yield()

    threads = [threading.Thread(target=worker, args=item) for item in enumerate(directories)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert mixed == []
    assert "TL_MINE" not in os.environ and sys.path == path and not lock.locked()


def test_forwarded_commands_from_threads_restore_the_daemons_environment(courier, monkeypatch):
    seen = []
    monkeypatch.setattr(
        courier, "_handle_auth", lambda command, params: seen.append(os.environ["TL_CLIENT"])
    )
    threads = [
        threading.Thread(
            target=courier.handle_forwarded_command,
            args=("auth.login", daemon_request(env={"TL_CLIENT": str(n)})),
        )
        for n in range(8)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert sorted(seen) == [str(n) for n in range(8)]
    assert "TL_CLIENT" not in os.environ
