"""Client identity and the advanced block of the start-configuration request."""

import asyncio
import sys
import types

import pytest
import tide_loom_cli


class Text:
    """An argument whose text form is given, or whose conversion fails."""

    def __init__(self, text=None):
        self.text = text

    def __str__(self):
        if self.text is None:
            raise RuntimeError("no text form")
        return self.text


def _client_package(getattr_error):
    module = types.ModuleType("tide_loom_cli")

    def __getattr__(name):
        if name == "__version__":
            raise getattr_error
        raise AttributeError(name)

    module.__getattr__ = __getattr__
    return module


@pytest.mark.parametrize(
    ("version", "expected"),
    [
        ("2.3.4", "2.3.4"),
        ("", "0.1.0"),
        (None, "0.1.0"),
        (0, "0.1.0"),
        (7, "7"),
        (Text("3.0.0rc1"), "3.0.0rc1"),
    ],
)
def test_client_runtime_version_from_package(ignite, monkeypatch, version, expected):
    monkeypatch.setattr(tide_loom_cli, "__version__", version)
    result = ignite._client_runtime_version()
    assert type(result) is str and result == expected


@pytest.mark.parametrize(
    "install",
    [
        lambda mp: mp.delattr(tide_loom_cli, "__version__"),
        lambda mp: mp.setitem(sys.modules, "tide_loom_cli", None),
        lambda mp: mp.setitem(sys.modules, "tide_loom_cli", _client_package(RuntimeError("x"))),
    ],
    ids=["no_attribute", "no_package", "broken_package"],
)
def test_client_runtime_version_falls_back(ignite, monkeypatch, install):
    install(monkeypatch)
    assert ignite._client_runtime_version() == "0.1.0"


@pytest.mark.parametrize(
    ("install", "raised"),
    [
        (
            lambda mp: mp.setitem(
                sys.modules, "tide_loom_cli", _client_package(asyncio.CancelledError())
            ),
            asyncio.CancelledError,
        ),
        (lambda mp: mp.setattr(tide_loom_cli, "__version__", Text()), RuntimeError),
    ],
    ids=["cancelled", "text_form_fails"],
)
def test_client_runtime_version_lets_through(ignite, monkeypatch, install, raised):
    install(monkeypatch)
    with pytest.raises(raised):
        ignite._client_runtime_version()


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, "NORMAL"),
        ("", "NORMAL"),
        (0, "NORMAL"),
        ("normal", "NORMAL"),
        ("private", "PRIVATE"),
        ("PRIVATE", "NORMAL"),
        ("incognito", "NORMAL"),
        ([1], "NORMAL"),
    ],
)
def test_coerce_browser_mode(ignite, value, expected):
    assert ignite._coerce_browser_mode(value) is ignite.BrowserProfileMode[expected]


def test_coerce_browser_mode_keeps_a_member(ignite):
    mode = ignite.BrowserProfileMode.PRIVATE
    assert ignite._coerce_browser_mode(mode) is mode


def test_coerce_browser_mode_lets_other_lookup_errors_out(ignite, monkeypatch):
    class Mode:
        NORMAL = types.SimpleNamespace(value="normal")

        def __new__(cls, value):
            raise TypeError("lookup broke")

    monkeypatch.setattr(ignite, "BrowserProfileMode", Mode)
    with pytest.raises(TypeError, match="lookup broke"):
        ignite._coerce_browser_mode("private")


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        ({}, False),
        ({"headless": True}, True),
        ({"headless": 1}, True),
        ({"headless": False, "extra_browser_args": ["--mute", "--headless"]}, True),
        ({"extra_browser_args": ["--headless=new"]}, True),
        ({"extra_browser_args": ["--headless="]}, True),
        ({"extra_browser_args": ("--mute", "--headless")}, True),
        ({"extra_browser_args": [Text("--headless")]}, True),
        ({"extra_browser_args": ["--headless-mode"]}, False),
        ({"extra_browser_args": [" --headless"]}, False),
        ({"extra_browser_args": ["--HEADLESS"]}, False),
        ({"extra_browser_args": ["--no-headless"]}, False),
        ({"extra_browser_args": ["--headless", Text()]}, True),
        ({"headless": 0, "extra_browser_args": None}, False),
        ({"headless": "", "extra_browser_args": []}, False),
    ],
)
def test_start_uses_headless(ignite, options, expected):
    assert ignite._start_uses_headless(options) is expected


@pytest.mark.parametrize(
    ("options", "raised"),
    [
        ({"extra_browser_args": [Text(), "--headless"]}, RuntimeError),
        ({"extra_browser_args": 5}, TypeError),
        (["--headless"], AttributeError),
    ],
)
def test_start_uses_headless_errors_propagate(ignite, options, raised):
    with pytest.raises(raised):
        ignite._start_uses_headless(options)


OS_CODES = [
    ("windows", 1),
    ("darwin", 2),
    ("android", 3),
    ("ios", 4),
    ("linux", 5),
    ("Linux", 1),
    ("linux ", 1),
    ("freebsd", 1),
    ("", 1),
    (None, 1),
]


@pytest.mark.parametrize(("os_type", "code"), OS_CODES)
def test_advanced_block_with_screen(ignite, os_type, code):
    advanced = ignite._build_start_config_advanced(os_type, {"extra_browser_args": ["--mute"]})

    assert type(advanced) is ignite.AdvancedConfig
    assert advanced.os == code
    assert advanced.resolution is None
    resolution = advanced.custom.resolution
    assert type(resolution) is ignite.ResolutionConfig
    assert resolution.switcher == 1
    assert resolution.model_fields_set == {"switcher"}


@pytest.mark.parametrize(("os_type", "code"), OS_CODES)
@pytest.mark.parametrize(
    "options", [{"headless": True}, {"extra_browser_args": ["--headless=new"]}]
)
def test_advanced_block_headless(ignite, os_type, code, options):
    advanced = ignite._build_start_config_advanced(os_type, options)

    assert advanced.os == code
    resolution = advanced.custom.resolution
    assert (resolution.switcher, resolution.name) == (2, "1920*1080")
    assert advanced.resolution is resolution
    assert advanced.model_dump()["resolution"] == {"switcher": 2, "name": "1920*1080"}


@pytest.mark.parametrize("options", [{}, {"headless": True}])
def test_advanced_blocks_share_nothing(ignite, options):
    first = ignite._build_start_config_advanced("linux", options)
    second = ignite._build_start_config_advanced("linux", options)
    assert first is not second
    assert first.custom is not second.custom
    assert first.custom.resolution is not second.custom.resolution


def test_advanced_block_reads_names_when_called(ignite, monkeypatch):
    monkeypatch.setattr(ignite, "_OS_CODE_MAP", {"linux": 9})
    monkeypatch.setattr(ignite, "_start_uses_headless", lambda kwargs: kwargs["screenless"])

    advanced = ignite._build_start_config_advanced("linux", {"screenless": True})

    assert advanced.os == 9
    assert advanced.custom.resolution.switcher == 2
