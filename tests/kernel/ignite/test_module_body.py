"""The ignite module as the host sees it after import: names, classes, signatures."""

import dataclasses
import importlib
import importlib.machinery
import inspect
import typing

import pytest

MODULE = "tide_loom_kernel.application.ignite"


def _functions(module):
    """Every toolkit function the module defines, methods included."""
    found = {}
    for name, value in vars(module).items():
        if callable(value) and getattr(value, "__globals__", None) is vars(module):
            found[name] = value
        if isinstance(value, type) and value.__module__ == MODULE:
            for attr, member in vars(value).items():
                member = getattr(member, "__func__", member)
                if getattr(member, "__globals__", None) is vars(module):
                    found[f"{name}.{attr}"] = member
    return found


def test_module_is_the_built_extension(ignite):
    assert ignite.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert ignite.__doc__.startswith(
        "IgniteService - implements the remote browser start flow.\n\n"
    )


def test_every_function_has_a_signature_and_resolvable_hints(ignite):
    functions = _functions(ignite)
    assert {"_fail", "_print_debug", "_redact_for_log", "IgniteService.__init__"} <= set(functions)
    for qualname, function in functions.items():
        assert function.__qualname__ == qualname
        inspect.signature(function)
        typing.get_type_hints(function)
    assert (
        typing.get_type_hints(ignite._fail)["return"] == (ignite.OperationResult[ignite.IgniteData])
    )


def test_host_names_are_bound_under_their_own_names(ignite):
    import socket

    from tide_loom_kernel.domain.enums import Phase
    from tide_loom_kernel.perf import log_perf

    assert ignite._socket is socket
    assert ignite.Phase is Phase
    assert ignite.log_perf is log_perf
    assert ignite.logger.name == MODULE


def test_proxy_launch_settings_is_a_frozen_slotted_record(ignite):
    settings_type = ignite._ProxyLaunchSettings
    assert [field.name for field in dataclasses.fields(settings_type)] == [
        "proxy_type",
        "custom_proxy_url",
        "proxy_region",
        "static_proxy_id",
        "custom_proxy",
    ]
    first = settings_type(1, "socks5://h:1", None, None, None)
    second = settings_type(
        proxy_type=1,
        custom_proxy_url="socks5://h:1",
        proxy_region=None,
        static_proxy_id=None,
        custom_proxy=None,
    )
    assert first == second and hash(first) == hash(second)
    assert not hasattr(first, "__dict__")
    with pytest.raises(dataclasses.FrozenInstanceError):
        first.proxy_type = 2
    with pytest.raises(TypeError):
        settings_type(1, None, None, None)


def _collaborators():
    return dict(
        paths=object(),
        dir_manager=object(),
        runtime_store=object(),
        lock_manager=object(),
        binary_resolver=object(),
        ipc_pool=object(),
        kernel_api=object(),
        runtimes={},
        config={},
    )


def test_service_keeps_its_collaborators_and_builds_its_launchers(ignite, monkeypatch):
    built = []
    monkeypatch.setattr(ignite, "KernelLauncher", lambda *a, **k: built.append(("kernel", a, k)))
    monkeypatch.setattr(ignite, "GatewayLauncher", lambda *a, **k: built.append(("gateway", a, k)))
    given = _collaborators()
    service = ignite.IgniteService(*given.values())

    for name, value in given.items():
        assert getattr(service, f"_{name}") is value
    assert service._machine_code_service is None
    assert service._on_ipc_connection_lost is None
    assert built == [("kernel", (given["paths"],), {}), ("gateway", (), {})]

    service._runtimes["b1"] = {"state": "x"}
    assert given["runtimes"]["b1"] == {"state": "x"}


def test_service_rejects_a_wrong_number_of_arguments(ignite):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'config'"):
        ignite.IgniteService(*list(_collaborators().values())[:-1])
    with pytest.raises(TypeError, match="takes from 10 to 12 positional arguments but 13"):
        ignite.IgniteService(*_collaborators().values(), None, None, None)
