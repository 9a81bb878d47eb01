"""The atlas module as the host sees it after import: its names, the class, its signatures."""

import importlib
import importlib.machinery
import inspect
import math
import typing

import pytest
from tide_loom_kernel.infrastructure.api.http_client import BaseHttpClient

MODULE = "tide_loom_kernel.infrastructure.api.atlas"

OPTIONAL_TEXT = "'str | None' = None"
OPTIONAL_INT = "'int | None' = None"
RESULT = " -> 'dict[str, Any]'"
CREATE_PARAMETERS = (
    f"name: 'str', description: {OPTIONAL_TEXT}, mode: 'str' = 'normal', "
    f"os_type: {OPTIONAL_TEXT}, os_arch: {OPTIONAL_TEXT}, "
    f"advanced: 'dict[str, Any] | None' = None, proxy: {OPTIONAL_TEXT}, "
    f"proxy_type: {OPTIONAL_INT}, proxy_region: {OPTIONAL_TEXT}, static_proxy_id: {OPTIONAL_INT}"
)
UPDATE_TAIL = (
    f"proxy_type: {OPTIONAL_INT}, proxy_region: {OPTIONAL_TEXT}, proxy: {OPTIONAL_TEXT}, "
    f"static_proxy_id: {OPTIONAL_INT}"
)

# Every method in definition order: (name, kind, signature as inspect shows it on the class).
METHODS = [
    ("_build_create_payload", "method", f"(self, {CREATE_PARAMETERS}){RESULT}"),
    (
        "_add_parsed_proxy_fields",
        "static",
        "(payload: 'dict[str, Any]', proxy_url: 'str') -> 'None'",
    ),
    (
        "_build_update_payload",
        "method",
        f"(self, description: {OPTIONAL_TEXT}, mode: {OPTIONAL_TEXT}, name: {OPTIONAL_TEXT}, "
        f"{UPDATE_TAIL}){RESULT}",
    ),
    ("_build_delete_payload", "method", f"(self, browser_id: 'str'){RESULT}"),
    ("_build_list_payload", "method", f"(self, limit: 'int' = 20){RESULT}"),
    ("_build_refresh_fingerprint_payload", "method", f"(self, browser_id: 'str'){RESULT}"),
    ("_normalize_browser_item", "static", f"(item: 'dict[str, Any]'){RESULT}"),
    ("create_browser", "coroutine", f"(self, {CREATE_PARAMETERS}){RESULT}"),
    (
        "update_browser",
        "coroutine",
        f"(self, browser_id: 'str', name: {OPTIONAL_TEXT}, description: {OPTIONAL_TEXT}, "
        f"mode: {OPTIONAL_TEXT}, {UPDATE_TAIL}){RESULT}",
    ),
    ("delete_browser", "coroutine", f"(self, browser_id: 'str'){RESULT}"),
    ("get_browser", "coroutine", f"(self, browser_id: 'str'){RESULT}"),
    ("list_browsers", "coroutine", f"(self, limit: 'int' = 20, page: 'int' = 1){RESULT}"),
    ("refresh_fingerprint", "coroutine", f"(self, browser_id: 'str'){RESULT}"),
    (
        "get_env_token",
        "coroutine",
        f"(self, os_type: {OPTIONAL_TEXT}, os_arch: {OPTIONAL_TEXT}){RESULT}",
    ),
]


def test_module_is_the_built_extension(atlas):
    assert atlas.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert atlas.__doc__ == "AtlasClient \u2014 create, update, delete, list, refresh-fingerprint."


def test_module_binds_exactly_its_names_in_order(atlas):
    own = [name for name in vars(atlas) if not name.startswith("__")]
    assert own == ["math", "Any", "BaseHttpClient", "AtlasClient"]
    assert atlas.math is math
    assert atlas.Any is typing.Any
    assert atlas.BaseHttpClient is BaseHttpClient


def test_class_derives_from_the_host_base_and_adds_only_its_methods(atlas):
    cls = atlas.AtlasClient
    assert cls.__bases__ == (BaseHttpClient,)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == (
        MODULE,
        "AtlasClient",
        "AtlasClient",
    )
    assert cls.__doc__ is None
    assert [name for name in vars(cls) if not name.startswith("__")] == [m for m, _, _ in METHODS]
    assert cls.__init__ is BaseHttpClient.__init__


@pytest.mark.parametrize(("name", "kind", "signature"), METHODS, ids=[m for m, _, _ in METHODS])
def test_method_signatures_and_kinds(atlas, name, kind, signature):
    cls = atlas.AtlasClient
    method = getattr(cls, name)
    assert str(inspect.signature(method)) == signature
    assert isinstance(vars(cls)[name], staticmethod) == (kind == "static")
    assert inspect.iscoroutinefunction(method) == (kind == "coroutine")
    assert method.__qualname__ == f"AtlasClient.{name}"
    assert method.__globals__ is vars(atlas)
    hints = typing.get_type_hints(method)
    assert hints["return"] in (dict[str, typing.Any], type(None))


def test_the_proxy_field_parser_says_what_it_does(atlas):
    doc = atlas.AtlasClient._add_parsed_proxy_fields.__doc__
    assert doc == "Parse proxy URL (socks5://user:pass@host:port) into API fields."


def test_constructed_as_the_base_class_is(atlas):
    config = {"server_url": "http://127.0.0.1:9", "api_key": "k", "http_timeout": 2.5}
    client = atlas.AtlasClient(config, environ={})
    plain = BaseHttpClient(config, environ={})
    assert isinstance(client, BaseHttpClient)
    assert vars(client).keys() == vars(plain).keys()
    assert client.settings == plain.settings
    assert repr(client) == "AtlasClient(server_url='http://127.0.0.1:9')"


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda c: c.get_browser(), "missing 1 required positional argument: 'browser_id'"),
        (lambda c: c.update_browser("b", colour="red"), "unexpected keyword argument 'colour'"),
        (lambda c: c.list_browsers(1, 2, 3), "takes from 1 to 3 positional arguments but 4"),
        (lambda c: c.delete_browser("b", browser_id="b"), "multiple values for argument"),
        (lambda c: c._build_create_payload(), "missing 1 required positional argument: 'name'"),
    ],
    ids=["missing", "unexpected", "too-many", "twice", "builder"],
)
def test_bad_calls_fail_before_a_coroutine_exists(atlas, call, message):
    client = atlas.AtlasClient({"server_url": "http://127.0.0.1:9"}, environ={})
    with pytest.raises(TypeError, match=message):
        call(client)


def test_every_parameter_may_be_given_by_keyword(atlas):
    client = atlas.AtlasClient({"server_url": "http://127.0.0.1:9"}, environ={})
    payload = client._build_update_payload(name="n", description="d", mode="private")
    assert payload == {"name": "n", "description": "d", "mode": "private"}
    assert atlas.AtlasClient._add_parsed_proxy_fields(payload={}, proxy_url="") is None
