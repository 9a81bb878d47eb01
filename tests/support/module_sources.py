"""What a native module's C++ sources look up and import, read from the sources themselves.

The modules are the `loom_module(<folder>)` lines of the top CMakeLists.txt; a module's sources
are every .cpp and .hpp under its folder, and the project headers they include. Three spellings
of the toolkit guide (native/include/loom/loom.hpp) are read, with comments left out:

- `g["name"]`: a module-level name read at use, through any `loom::Scope` (`g`, `f.g`, `f->g`,
  `g_`, `m.scope()`);
- `g.import_from("module", "name")`: `from module import name` inside a function (the module may
  be a named string constant of the sources, as `const char* host = "..."`);
- `m.imports({{.module = "m", .names = {"a", "b as c"}}, {.module = "n", .as = "x"}})`: the
  module's import table.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[2]
_TOOLKIT_HEADERS = PROJECT / "native" / "include" / "loom"

_LITERAL_OR_COMMENT = re.compile(
    r'(?P<literal>"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])+\')|//[^\n]*|/\*.*?\*/', re.DOTALL
)
_SCOPE_DECLARATION = re.compile(r"\bScope\b\s*&?\s*(?P<name>[A-Za-z_]\w*)")
_INCLUDE = re.compile(r'#include\s+"(?P<path>[^"]+)"')
_IMPORT_FROM = re.compile(
    r'\bimport_from\(\s*(?P<module>"[^"]*"|[A-Za-z_]\w*)\s*,\s*"(?P<name>[^"]*)"\s*\)'
)
_STRING_CONSTANT = (
    r'(?:\bchar\s*\*\s*(?:const\s+)?|\bstd::string(?:_view)?\s+){}\s*=\s*"(?P<value>[^"]*)"'
)
_IMPORT_TABLE = re.compile(r"\bimports\(\s*\{")
_ROW_MODULE = re.compile(r'\.module\s*=\s*"(?P<module>[^"]*)"')
_ROW_NAMES = re.compile(r"\.names\s*=\s*\{(?P<names>[^}]*)\}")
_QUOTED = re.compile(r'"([^"]*)"')
_GLOBAL_SET = re.compile(r'\.set\(\s*"(?P<name>[^"]*)"')


@dataclass(frozen=True)
class Use:
    """One use in a source: where it is (path:line) and what it names: a module-level name
    (`module` None), a name imported from `module`, or `module` itself (`name` None)."""

    where: str
    name: str | None
    module: str | None = None


@dataclass
class ModuleSources:
    module: str  # the dotted name it installs as
    files: list[Path]
    lookups: list[Use] = field(default_factory=list)  # g["name"]
    imports: list[Use] = field(default_factory=list)  # import table rows and import_from
    set_globals: set[str] = field(default_factory=set)  # names its functions assign (g.set)
    unreadable: list[str] = field(default_factory=list)  # import_from whose module is unclear


def native_modules() -> list[ModuleSources]:
    """Every module the build makes, with what its sources look up and import."""
    cmake = (PROJECT / "CMakeLists.txt").read_text(encoding="utf-8")
    scope_names = _scope_names(sorted(_TOOLKIT_HEADERS.glob("*.hpp")))
    found = []
    for folder in re.findall(r"^\s*loom_module\(\s*([^)\s]+)\s*\)", cmake, re.MULTILINE):
        module = ".".join(Path(folder).parts[1:])
        files = _with_included_headers(sorted(_sources(PROJECT / folder)))
        found.append(_read(module, files, scope_names | _scope_names(files)))
    return found


def _sources(folder: Path) -> list[Path]:
    return [p for p in folder.rglob("*") if p.suffix in (".cpp", ".hpp") and p.is_file()]


def _code(path: Path) -> str:
    """The file's text with comments blanked out (newlines kept, so offsets keep their line)."""

    def blank(match: re.Match) -> str:
        if match.group("literal"):
            return match.group(0)
        return re.sub(r"[^\n]", " ", match.group(0))

    return _LITERAL_OR_COMMENT.sub(blank, path.read_text(encoding="utf-8"))


def _with_included_headers(files: list[Path]) -> list[Path]:
    """`files` and the project headers they include (not the toolkit's), transitively."""
    seen, pending = list(files), list(files)
    while pending:
        source = pending.pop()
        for included in _INCLUDE.findall(_code(source)):
            header = (source.parent / included).resolve()
            if header.is_file() and header not in seen and _TOOLKIT_HEADERS not in header.parents:
                seen.append(header)
                pending.append(header)
    return seen


def _scope_names(files: list[Path]) -> set[str]:
    """The names `loom::Scope` values go by in `files` (variables, members, `scope()`)."""
    return {m.group("name") for path in files for m in _SCOPE_DECLARATION.finditer(_code(path))}


def _read(module: str, files: list[Path], scope_names: set[str]) -> ModuleSources:
    sources = ModuleSources(module, files)
    lookup = re.compile(
        rf'(?<![\w]){_alternatives(scope_names)}(?:\(\))?\s*\[\s*"(?P<name>[^"]*)"\s*\]'
    )
    texts = {path: _code(path) for path in files}
    for path, text in texts.items():
        relative = path.relative_to(PROJECT)
        for match in lookup.finditer(text):
            sources.lookups.append(Use(_where(relative, text, match), match.group("name")))
        for match in _IMPORT_FROM.finditer(text):
            where = _where(relative, text, match)
            imported = _module_named(match, text, texts.values())
            if imported is None:
                sources.unreadable.append(f"{where}: {match.group(0)}")
            else:
                sources.imports.append(Use(where, match.group("name"), imported))
        for table in _IMPORT_TABLE.finditer(text):
            for row_at, row in _rows(text, table.end()):
                where = f"{relative}:{text.count(chr(10), 0, row_at) + 1}"
                sources.imports.extend(_row_uses(where, row))
        sources.set_globals.update(m.group("name") for m in _GLOBAL_SET.finditer(text))
    return sources


def _alternatives(names: set[str]) -> str:
    return "(?:" + "|".join(re.escape(n) for n in sorted(names, key=len, reverse=True)) + ")"


def _where(relative: Path, text: str, match: re.Match) -> str:
    return f"{relative}:{text.count(chr(10), 0, match.start()) + 1}"


def _module_named(use: re.Match, text: str, all_texts) -> str | None:
    """The module an `import_from` names: a string literal, or a string constant declared
    last before it in its file (else in another file of the module)."""
    spelled = use.group("module")
    if spelled.startswith('"'):
        return spelled[1:-1]
    constant = re.compile(_STRING_CONSTANT.format(re.escape(spelled)))
    before = [m.group("value") for m in constant.finditer(text, 0, use.start())]
    if before:
        return before[-1]
    for other in all_texts:
        found = constant.search(other)
        if found:
            return found.group("value")
    return None


def _rows(text: str, start: int):
    """The `{...}` rows of the import table whose opening brace ends just before `start`, each
    with its offset."""
    depth, row_start = 1, None
    for index in range(start, len(text)):
        char = text[index]
        if char == "{":
            depth += 1
            if depth == 2:
                row_start = index
        elif char == "}":
            depth -= 1
            if depth == 1 and row_start is not None:
                yield row_start, text[row_start : index + 1]
            if depth == 0:
                return


def _row_uses(where: str, row: str) -> list[Use]:
    module = _ROW_MODULE.search(row).group("module")
    names = _ROW_NAMES.search(row)
    if names is None:
        return [Use(where, None, module)]
    return [
        Use(where, spelled.partition(" as ")[0], module)
        for spelled in _QUOTED.findall(names.group("names"))
    ]
