"""A native module loaded against a host that offers only the calls given to it.

The product runs the modules in its own host, which offers what the modules are documented to
call and nothing of our stand-in's extras. `hosted_by(name, host)` loads a fresh copy of the
installed extension while `sys.modules` holds only the fake host modules given (their parent
packages made empty), so an import or a late-bound lookup of anything else fails as it would
there. Everything the test does with the module happens inside the `with` block.
"""

from __future__ import annotations

import contextlib
import enum
import functools
import importlib
import importlib.machinery
import importlib.util
import sys
import types
import typing
from collections.abc import Iterator, Mapping

import pydantic

from support.host_contract import ENUMS_BY_PLACE, MODELS

_HOST_TREES = ("tide_loom_kernel", "tide_loom_cli")


def documented_enum(module: str, name: str) -> type[enum.Enum]:
    """Our host's enum `module.name` with only the members the host contract declares, values
    kept: a read of any other member fails as it would on the product's host."""
    ours = getattr(importlib.import_module(module), name)
    members = [(member, ours[member].value) for member in ENUMS_BY_PLACE[(module, name)].members]
    return ours.__bases__[-1](name, members, module=module)


@functools.cache
def documented_model(module: str, name: str) -> type[pydantic.BaseModel]:
    """Our host's model `module.name` with only the fields the host contract declares, its
    configuration kept, and the declared models it holds documented too (one class each): a
    read of any other field fails as it would on the product's host."""
    ours = getattr(importlib.import_module(module), name)
    fields = {
        field: (_documented_annotation(ours.model_fields[field].annotation),
                ours.model_fields[field])
        for field in MODELS[(module, name)]
    }  # fmt: skip
    return pydantic.create_model(name, __config__=ours.model_config, __module__=module, **fields)


def _documented_annotation(annotation):
    """`annotation` with each of our host's declared models in it replaced by its documented
    one (`ErrorInfo | None`, `list[GatewayProxyInfo]`)."""
    place = (getattr(annotation, "__module__", None), getattr(annotation, "__name__", None))
    if isinstance(annotation, type) and place in MODELS:
        return documented_model(*place)
    arguments = typing.get_args(annotation)
    if not arguments:
        return annotation
    documented = tuple(_documented_annotation(argument) for argument in arguments)
    origin = typing.get_origin(annotation)
    if origin in (typing.Union, types.UnionType):
        return typing.Union[documented]  # noqa: UP007
    return origin[documented]


def host_module(name: str, **names: object) -> types.ModuleType:
    """A host module holding exactly `names`."""
    module = types.ModuleType(name)
    module.__dict__.update(names)
    return module


def load_extension(module_name: str, origin: str) -> types.ModuleType:
    """A fresh copy of the extension `module_name` from its file `origin`, in `sys.modules`;
    inside a `hosted_by` block it loads against that block's host."""
    loader = importlib.machinery.ExtensionFileLoader(module_name, origin)
    spec = importlib.util.spec_from_file_location(module_name, origin, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[module_name] = module
    spec.loader.exec_module(module)
    return module


def _is_host(name: str) -> bool:
    return name.split(".", 1)[0] in _HOST_TREES


@contextlib.contextmanager
def hosted_by(
    module_name: str, host: Mapping[str, types.ModuleType | Mapping[str, object]]
) -> Iterator[types.ModuleType]:
    """The extension `module_name`, loaded afresh with `host` as the only host modules."""
    origin = importlib.util.find_spec(module_name).origin
    saved = {name: module for name, module in sys.modules.items() if _is_host(name)}
    for name in saved:
        del sys.modules[name]
    sys.meta_path.insert(0, _NoOtherHostModules)
    try:
        for name, given in host.items():
            module = given if isinstance(given, types.ModuleType) else host_module(name, **given)
            sys.modules[name] = module
        for name in list(sys.modules):
            _add_parents(name)
        yield load_extension(module_name, origin)
    finally:
        sys.meta_path.remove(_NoOtherHostModules)
        for name in [name for name in sys.modules if _is_host(name)]:
            del sys.modules[name]
        sys.modules.update(saved)


class _NoOtherHostModules:
    """Keeps the installed host out: a host module not given is not there."""

    @staticmethod
    def find_spec(name, path=None, target=None):
        if _is_host(name):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


def _add_parents(name: str) -> None:
    if not _is_host(name):
        return
    parts = name.split(".")
    for end in range(1, len(parts)):
        parent = ".".join(parts[:end])
        if parent not in sys.modules:
            package = types.ModuleType(parent)
            package.__path__ = []
            sys.modules[parent] = package
        child = ".".join(parts[: end + 1])
        if child in sys.modules and not hasattr(sys.modules[parent], parts[end]):
            setattr(sys.modules[parent], parts[end], sys.modules[child])
