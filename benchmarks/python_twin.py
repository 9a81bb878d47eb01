"""Writes the Python twin of a native module's body: the same imports, constants, functions (with
their signatures, annotations and docstrings), classes and dataclasses, in the same order, each
function body reduced to `...` (so the twin costs Python at most what the real body would). Each
imported name is imported from the module that defines it.

Run as `python python_twin.py <module> <folder>`: imports the module, writes <folder>/<twin>.py and
prints the twin's module name. A value with no source form (a lock, a table of host objects) stops
it with an error rather than a twin that would cost less than the module.
"""

import dataclasses
import inspect
import logging
import sys
import types
from pathlib import Path

INDENT = "    "
# What @dataclass writes into a class itself.
DATACLASS_MADE = {
    "__init__",
    "__repr__",
    "__eq__",
    "__hash__",
    "__setattr__",
    "__delattr__",
    "__getstate__",
    "__setstate__",
    "__lt__",
    "__le__",
    "__gt__",
    "__ge__",
}


def _is_function(value) -> bool:
    # The toolkit's functions are not FunctionType, but their type is named as Python's is.
    return inspect.isfunction(value) or type(value).__name__ == "function"


def _default_text(value, names: dict[int, str]) -> str:
    if id(value) in names:
        return names[id(value)]
    text = repr(value)
    try:
        compile(text, "<default>", "eval")
    except SyntaxError:
        raise ValueError(f"no source form for {text}") from None
    return text


def _signature_text(fn, names: dict[int, str]) -> str:
    signature = inspect.signature(fn)
    parts, kind_seen = [], None
    for param in signature.parameters.values():
        if param.kind is param.KEYWORD_ONLY and kind_seen not in (
            param.VAR_POSITIONAL,
            param.KEYWORD_ONLY,
        ):
            parts.append("*")
        if kind_seen is param.POSITIONAL_ONLY and param.kind is not param.POSITIONAL_ONLY:
            parts.append("/")
        kind_seen = param.kind
        text = {param.VAR_POSITIONAL: "*", param.VAR_KEYWORD: "**"}.get(param.kind, "") + param.name
        if param.annotation is not param.empty:
            text += f": {str(param.annotation)!r}"
        if param.default is not param.empty:
            text += f" = {_default_text(param.default, names)}"
        parts.append(text)
    if kind_seen is inspect.Parameter.POSITIONAL_ONLY:
        parts.append("/")
    returns = ""
    if signature.return_annotation is not signature.empty:
        returns = f" -> {str(signature.return_annotation)!r}"
    return f"({', '.join(parts)}){returns}"


def _function_lines(name: str, fn, names: dict[int, str], indent: str) -> list[str]:
    lines = []
    if isinstance(fn, staticmethod | classmethod):
        lines.append(f"{indent}@{type(fn).__name__}")
        fn = fn.__func__
    prefix = "async def" if inspect.iscoroutinefunction(fn) else "def"
    lines.append(f"{indent}{prefix} {name}{_signature_text(fn, names)}:")
    if fn.__doc__:
        lines.append(f"{indent}{INDENT}{fn.__doc__!r}")
    # A generator's body must yield for Python to make it one.
    lines.append(f"{indent}{INDENT}{'yield' if inspect.isgeneratorfunction(fn) else '...'}")
    return lines


def _class_lines(cls: type, names: dict[int, str]) -> list[str]:
    lines = []
    params = getattr(cls, "__dataclass_params__", None)
    if params is not None:
        options = ", ".join(
            f"{option}=True"
            for option in ("frozen", "slots", "kw_only")
            if getattr(params, option, False)
        )
        lines.append(f"@dataclass({options})" if options else "@dataclass")
    bases = [names[id(base)] for base in cls.__bases__ if base is not object]
    lines.append(f"class {cls.__name__}{'(' + ', '.join(bases) + ')' if bases else ''}:")
    body = []
    if cls.__doc__ and params is None:
        body.append(f"{INDENT}{cls.__doc__!r}")
    if params is not None:
        for field in dataclasses.fields(cls):
            default = (
                ""
                if field.default is dataclasses.MISSING
                else f" = {_default_text(field.default, names)}"
            )
            body.append(f"{INDENT}{field.name}: {str(field.type)!r}{default}")
    for name, value in cls.__dict__.items():
        if params is not None and name in DATACLASS_MADE:
            continue
        if _is_function(value) or isinstance(value, staticmethod | classmethod):
            body.extend(_function_lines(name, value, names, INDENT))
    return lines + (body or [f"{INDENT}pass"])


def _constant_line(name: str, value) -> str:
    if isinstance(value, logging.Logger):
        return f"{name} = logging.getLogger(__name__)"
    if type(value) is object:
        return f"{name} = object()"
    return f"{name} = {_default_text(value, {})}"


def twin_source(module: types.ModuleType) -> str:
    own = module.__name__
    names = {id(value): name for name, value in vars(module).items()}
    imports, rest, from_rows = [], [], {}
    for name, value in vars(module).items():
        if name.startswith("__"):
            continue
        if isinstance(value, types.ModuleType):
            alias = "" if value.__name__ == name else f" as {name}"
            imports.append(f"import {value.__name__}{alias}")
        elif getattr(value, "__module__", own) != own and (
            callable(value) or isinstance(value, type)
        ):
            original = getattr(value, "__name__", name)
            row = from_rows.setdefault(value.__module__, [])
            row.append(name if original == name else f"{original} as {name}")
        elif _is_function(value):
            rest.extend(_function_lines(name, value, names, ""))
        elif isinstance(value, type):
            rest.extend(_class_lines(value, names))
        else:
            rest.append(_constant_line(name, value))
    imports += [f"from {source} import {', '.join(row)}" for source, row in from_rows.items()]
    doc = [repr(module.__doc__)] if module.__doc__ else []
    return "\n".join(doc + imports + rest) + "\n"


def main() -> None:
    module_name, folder = sys.argv[1], Path(sys.argv[2])
    module = __import__(module_name, fromlist=["_"])
    twin = module_name.rsplit(".", 1)[-1] + "_twin"
    (folder / f"{twin}.py").write_text(twin_source(module))
    print(twin)


if __name__ == "__main__":
    main()
