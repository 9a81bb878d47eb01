"""What a native module's C++ sources look up, import and reach for optionally, read from the
sources themselves.

The modules are the `loom_module(<folder>)` lines of the top CMakeLists.txt; a module's sources
are every .cpp and .hpp under its folder, and the project headers they include. These spellings
of the toolkit guide (native/include/loom/loom.hpp) are read, with comments left out:

- `g["name"]`: a module-level name read at use, through any `loom::Scope` (`g`, `f.g`, `f->g`,
  `g_`, `m.scope()`);
- `g.import_from("module", "name")`: `from module import name` inside a function (the module may
  be a named string constant of the sources, as `const char* host = "..."`);
- `g.import_module("module")`: `import module` inside a function;
- `m.imports({{.module = "m", .names = {"a", "b as c"}}, {.module = "n", .as = "x"}})`: the
  module's import table;
- the optional reaches into the host, each of which has its fallback: `g.host_extra("module",
  "name")` (a host extra, a module-level name), `g.attr_or(x, "name", fallback)` (an attribute
  that may be missing), `g.takes_keyword(fn, "name")` (a keyword a host function may take), and
  the older spellings of the same (`import_from_if_present`, `getattr` / `hasattr` by any
  name), so that code written so is read too.

A name given as a string constant of the sources is read through the constant; a name that is a
parameter of the function around the reach is read at each call of that function.

Strict reads of a member of a host class are read too: `g["ErrorCode"].attr("X")` and
`g.attr(g["ErrorCode"], "X")`, the class also imported in place (`g.import_from("m",
"ErrorCode").attr("X")`), the member given as a string, a string constant, or a parameter read
at each call of the functions that pass it on (`f->fail("X", ...)`); and lookups by value,
`g["ErrorCode"](2005)`. A member held in a local given only literals (or a choice of two), a
loop's variable over a braced list of literals, or a field of a constant table's rows, is read
through them. A class a variable of the block holds (`py::object types = g["ProxyType"];`) is
followed to that variable's reads (`types.attr("X")`, `types(value)`). A class handed on, or
called with a value the sources do not show (`g["ErrorCode"](code)`, recorded as converted), is
recorded with no member: which one it reaches is out of sight.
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
_IMPORT_MODULE = re.compile(r'\bimport_module\(\s*"(?P<module>[^"]*)"\s*\)')
# Optional reaches: the call's opening, and which arguments hold the module and the name.
_OPTIONAL = [
    (re.compile(r"\b(?:host_extra|import_from_if_present)\s*\("), "import", 0, 1),
    (re.compile(r'\b(?:attr_or|getattr|hasattr)\s*\(|\[\s*"(?:get|has)attr"\s*\]\s*\('),
     "attribute", None, 1),
    (re.compile(r"\btakes_keyword\s*\("), "keyword", None, 1),
]  # fmt: skip
_IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
# A strict read of a member of a host class: g["Name"].attr(member) or g.attr(g["Name"], member),
# the class also imported in place: g.import_from("module", "Name").attr(member).
_IMPORTED_CLASS = (
    r'{scope}\s*\.\s*import_from\s*\(\s*(?P<{tag}_module>"[^"]*"|[A-Za-z_]\w*)\s*,\s*'
    r'"(?P<{tag}>[A-Z]\w*)"\s*\)'
)
_MEMBER_READ = (
    r'(?<![\w]){scope}(?:\(\))?\s*\[\s*"(?P<held>[A-Z]\w*)"\s*\]\s*\.\s*attr\s*\('
    r'|(?<![\w]){scope}\s*\.\s*attr\s*\(\s*{scope}(?:\(\))?\s*\[\s*"(?P<holder>[A-Z]\w*)"\s*\]\s*,'
    r"|(?<![\w]){imported}\s*\.\s*attr\s*\("
    r"|(?<![\w]){scope}\s*\.\s*attr\s*\(\s*{imported_holder}\s*,"
)
_TRY_CALL = re.compile(r"\btry_call\s*\(")
_STATEMENTS = {"for", "if", "while", "switch", "catch"}
# A declaration's type just before its name: `const char* `, `py::object `.
_DECLARED = re.compile(r"(?:[\w>]\s+|[*&]\s*)\Z")
# What precedes a lookup or import: the scope it is made through (`g.`, `f->g.`).
_SCOPE_PREFIX = re.compile(r"\s*(?:[\w.>-]+\s*\.\s*)?")
# A variable declared to hold what a lookup or import gives: `py::object types = g.`.
_HOLDING_VARIABLE = re.compile(
    r"(?:\bpy::object|\bauto|\bloom::Local(?:<>)?)\s+(?P<name>\w+)\s*=\s*"
    r"(?:[\w.>-]+\s*\.\s*)?$"
)
# A member read of a variable holding a class: `.attr("X")`.
_HELD_MEMBER = re.compile(r'\s*\.\s*attr\s*\(\s*"(?P<member>[A-Z]\w*)"\s*\)')
# A class called with one integer literal: a lookup by a value the sources show.
_CALLED_WITH_LITERAL = re.compile(r"\s*\(\s*(?P<value>-?\d+)\s*\)")
_CLASS_AS_ATTRIBUTE = re.compile(r'\battr(?:_or)?\s*\((?:[^();]*,)?\s*"(?P<name>[A-Z]\w*)"')
# A field of a table row read where the member is named (`failed->code`, `row.code`).
_FIELD_READ = re.compile(r"[A-Za-z_]\w*\s*(?:->|\.)\s*(?P<field>[A-Za-z_]\w*)")
_CHOICE_OF_TEXTS = re.compile(r'.*\?\s*"(?P<first>[^"]*)"\s*:\s*"(?P<second>[^"]*)"', re.DOTALL)
_STRUCT = re.compile(r"\bstruct\s+(?P<name>[A-Za-z_]\w*)\s*\{")
_FUNCTION_HEAD = re.compile(r"\b(?P<name>[A-Za-z_]\w*)\s*\((?P<params>[^()]*)\)\s*(?:const\s*)?\{")


@dataclass(frozen=True)
class Use:
    """One use in a source: where it is (path:line) and what it names: a module-level name
    (`module` None), a name imported from `module`, or `module` itself (`name` None)."""

    where: str
    name: str | None
    module: str | None = None
    value: int | None = None  # a class called with this value (a lookup by value)
    converted: bool = False  # a class called with a value the sources do not show


@dataclass(frozen=True)
class OptionalUse:
    """One optional reach into the host: where it is, how (`import`: a module-level name of
    `module`; `attribute`: an attribute of some object; `keyword`: a keyword of some callable)
    and the name it reaches for."""

    where: str
    how: str
    name: str
    module: str | None = None


@dataclass
class ModuleSources:
    module: str  # the dotted name it installs as
    files: list[Path]
    lookups: list[Use] = field(default_factory=list)  # g["name"]
    imports: list[Use] = field(default_factory=list)  # import table rows and import_from
    set_globals: set[str] = field(default_factory=set)  # names its functions assign (g.set)
    unreadable: list[str] = field(default_factory=list)  # a module or name that is unclear
    optional: list[OptionalUse] = field(default_factory=list)  # host extras and attr_or reads
    # Strict member reads of a host class: `module` the class's global name, `name` the member
    # (None where the sources do not show which).
    members: list[Use] = field(default_factory=list)


def native_modules(project: Path = PROJECT) -> list[ModuleSources]:
    """Every module the build of `project` makes, with what its sources look up and import."""
    cmake = (project / "CMakeLists.txt").read_text(encoding="utf-8")
    scope_names = _scope_names(sorted(_TOOLKIT_HEADERS.glob("*.hpp")))
    found = []
    for folder in re.findall(r"^\s*loom_module\(\s*([^)\s]+)\s*\)", cmake, re.MULTILINE):
        module = ".".join(Path(folder).parts[1:])
        files = _with_included_headers(sorted(_sources(project / folder)))
        found.append(_read(module, files, scope_names | _scope_names(files), project))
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


def _read(module: str, files: list[Path], scope_names: set[str], project: Path) -> ModuleSources:
    sources = ModuleSources(module, files)
    lookup = re.compile(
        rf'(?<![\w]){_alternatives(scope_names)}(?:\(\))?\s*\[\s*"(?P<name>[^"]*)"\s*\]'
    )
    scope = _alternatives(scope_names)
    member_read = re.compile(
        _MEMBER_READ.format(
            scope=scope,
            imported=_IMPORTED_CLASS.format(scope=scope, tag="imported"),
            imported_holder=_IMPORTED_CLASS.format(scope=scope, tag="imported_holder"),
        )
    )
    texts = {path: _code(path) for path in files}
    for path, text in texts.items():
        relative = path.relative_to(project)
        for match in member_read.finditer(text):
            holder = _member_holder(match, text, texts.values())
            last = match.group("holder") or match.group("imported_holder")
            argument = _arguments(text, match.end())[-1 if last else 0]
            where = _where(relative, text, match)
            passed = _passed_texts(argument, text, match.start(), texts)
            for member in passed or [None]:
                sources.members.append(Use(where, member, holder))
        for match in lookup.finditer(text):
            where, name = _where(relative, text, match), match.group("name")
            sources.lookups.append(Use(where, name))
            if not name[:1].isupper():
                continue
            called = _CALLED_WITH_LITERAL.match(text, match.end())
            if called:
                sources.members.append(Use(where, None, name, int(called.group("value"))))
            elif _tried(text, match):
                continue  # a lookup whose error the module handles (`except ValueError:`)
            elif not _read_in_place(text, match):
                sources.members.extend(_held_uses(relative, text, match, name))
        for match in _CLASS_AS_ATTRIBUTE.finditer(text):
            # A class reached as an attribute (of its module, say): its members out of sight.
            sources.members.append(Use(_where(relative, text, match), None, match.group("name")))
        for match in _IMPORT_FROM.finditer(text):
            where = _where(relative, text, match)
            imported = _module_named(match, text, texts.values())
            if imported is None:
                sources.unreadable.append(f"{where}: {match.group(0)}")
                continue
            sources.imports.append(Use(where, match.group("name"), imported))
            if match.group("name")[:1].isupper() and not _read_in_place(text, match):
                held = f"{imported}.{match.group('name')}"
                sources.members.extend(_held_uses(relative, text, match, held))
        for table in _IMPORT_TABLE.finditer(text):
            for row_at, row in _rows(text, table.end()):
                where = f"{relative}:{text.count(chr(10), 0, row_at) + 1}"
                sources.imports.extend(_row_uses(where, row))
        sources.set_globals.update(m.group("name") for m in _GLOBAL_SET.finditer(text))
        for match in _IMPORT_MODULE.finditer(text):
            sources.imports.append(Use(_where(relative, text, match), None, match.group("module")))
        for opening, how, module_at, name_at in _OPTIONAL:
            for match in opening.finditer(text):
                _read_optional(sources, texts, path, relative, match, how, module_at, name_at)
    return sources


def _held_uses(relative: Path, text: str, lookup: re.Match, holder: str) -> list[Use]:
    """The member reads of a class looked up (or imported) at `lookup` and not read in place:
    none where the statement only looks it up (an import for its failure); where a variable
    of the block holds it (`py::object types = g["ProxyType"];`), each read of that variable
    in the rest of the block: `types.attr("X")` a member, `types(value)` a lookup by value;
    else (handed on, called, held where the sources do not follow) one whose member is out of
    sight."""
    where = _where(relative, text, lookup)
    before = text[text.rfind(";", 0, lookup.start()) + 1 : lookup.start()]
    ends = re.match(r"\s*;", text[lookup.end() :])
    if ends and _SCOPE_PREFIX.fullmatch(before):
        return []
    held = _HOLDING_VARIABLE.search(before)
    if not ends or held is None:
        return [Use(where, None, holder, converted=_called_in_place(text, lookup))]
    name, end = held.group("name"), _block_end(text, lookup.end())
    uses = []
    reads = re.compile(rf"(?<![\w.>]){re.escape(name)}\b")
    for use in reads.finditer(text, lookup.end(), end):
        at = _where(relative, text, use)
        member = _HELD_MEMBER.match(text, use.end())
        if member:
            uses.append(Use(at, member.group("member"), holder))
        elif re.match(r"\s*\(", text[use.end() :]):
            uses.append(Use(at, None, holder, converted=True))
        else:
            uses.append(Use(at, None, holder))
    return uses


def _called_in_place(text: str, lookup: re.Match) -> bool:
    """A class looked up at `lookup` is called right there: a lookup by value."""
    return re.match(r"\s*\(", text[lookup.end() :]) is not None


def _block_end(text: str, start: int) -> int:
    """Where the innermost block open at `start` closes."""
    depth = 0
    for index in range(start, len(text)):
        if text[index] == "{":
            depth += 1
        elif text[index] == "}":
            depth -= 1
            if depth < 0:
                return index
    return len(text)


def _tried(text: str, lookup: re.Match) -> bool:
    """Whether a class looked up at `lookup` is called inside `loom::try_call(...)`, whose
    Outcome the module reads: a lookup by value whose ValueError it handles."""
    if not re.match(r"\s*\(", text[lookup.end() :]):
        return False
    for opening in _TRY_CALL.finditer(text, max(0, lookup.start() - 200), lookup.start()):
        inside = text[opening.end() : lookup.start()]
        if inside.count("(") >= inside.count(")"):
            return True
    return False


def _member_holder(match: re.Match, text: str, all_texts) -> str | None:
    """The class whose member a strict read names: its global name, or for one imported in
    place `module.Name` (None where the module is a name the sources do not resolve)."""
    if match.group("held") or match.group("holder"):
        return match.group("held") or match.group("holder")
    tag = "imported" if match.group("imported") else "imported_holder"
    module = match.group(f"{tag}_module")
    if not module.startswith('"'):
        module = _string_constant(module, text, match.start(), all_texts)
        if module is None:
            return None
    return f"{module.strip(chr(34))}.{match.group(tag)}"


def _read_in_place(text: str, lookup: re.Match) -> bool:
    """Whether a class looked up (or imported) at `lookup` has its member read right there:
    strictly (`g["X"].attr(m)`, `g.attr(g["X"], m)`) or optionally (`g.attr_or(g["X"], m,
    fallback)`). A call (`g["X"](code)`) is a lookup by value, out of sight unless the value is
    a literal."""
    after = text[lookup.end() :]
    if re.match(r"\s*\.\s*attr\s*\(", after):
        return True
    before = re.search(
        r"\.\s*attr(?:_or)?\s*\(\s*$", text[max(0, lookup.start() - 200) : lookup.start()]
    )
    return before is not None and re.match(r"\s*,", after) is not None


def _read_optional(sources, texts, path, relative, match, how, module_at, name_at):
    """Records the optional reach whose call opens at `match`, reading each argument that names
    something through the sources' string constants, or at each call of the function around it
    where it is that function's parameter."""
    text = texts[path]
    where = _where(relative, text, match)
    arguments = _arguments(text, match.end())
    wanted = [at for at in (module_at, name_at) if at is not None]
    if len(arguments) <= max(wanted):
        sources.unreadable.append(f"{where}: {match.group(0)}...")
        return
    readings = [_texts_of(arguments[at], text, match.start(), texts) for at in wanted]
    if any(reading is None for reading in readings):
        sources.unreadable.append(f"{where}: {match.group(0)}{', '.join(arguments)})")
        return
    if module_at is None:
        sources.optional += [OptionalUse(where, how, name) for name in readings[0]]
    else:
        sources.optional += [
            OptionalUse(where, how, name, module)
            for module, name in zip(readings[0], readings[1], strict=True)
        ]


def _texts_of(argument: str, text: str, at: int, texts: dict[Path, str]) -> list[str] | None:
    """The texts an argument stands for: a string literal; a string constant of the sources;
    or, for a parameter of the function around offset `at`, what each call of that function
    gives it. None where that cannot be read."""
    argument = argument.strip()
    if argument.startswith('"') and argument.endswith('"'):
        return [argument[1:-1]]
    if not _IDENTIFIER.fullmatch(argument):
        return None
    constant = _string_constant(argument, text, at, texts.values())
    if constant is not None:
        return [constant]
    heads = _open_function_heads(text, at)
    if not heads:
        return None
    head = heads[-1]
    parameters = [p.strip() for p in head.group("params").split(",")]
    names = [(_IDENTIFIER.findall(p) or [""])[-1] for p in parameters]
    if argument not in names:
        return None
    index = names.index(argument)
    found = []
    call = re.compile(rf"(?<![\w.>]){re.escape(head.group('name'))}\s*\(")
    for other in texts.values():
        for match in call.finditer(other):
            arguments = _arguments(other, match.end())
            if _is_declaration(arguments) or len(arguments) <= index:
                continue
            given = arguments[index].strip()
            if not (given.startswith('"') and given.endswith('"')):
                return None
            found.append(given[1:-1])
    return found or None


def _passed_texts(argument: str, text: str, at: int, texts: dict, depth: int = 0) -> list | None:
    """The texts an argument stands for: a string literal, a string constant of the sources, or
    for a parameter of the function around offset `at`, what each call of that function (a
    member function's included) passes it, followed through the callers that pass on a
    parameter of their own. None where that cannot be read."""
    argument = argument.strip()
    if argument.startswith('"') and argument.endswith('"'):
        return [argument[1:-1]]
    if field_read := _FIELD_READ.fullmatch(argument):
        return _field_texts(field_read.group("field"), texts)
    if not _IDENTIFIER.fullmatch(argument) or depth > 4:
        return None
    constant = _string_constant(argument, text, at, texts.values())
    if constant is not None:
        return [constant]
    heads = _open_function_heads(text, at)
    if not heads:
        return None
    head = heads[-1]
    names = [(_IDENTIFIER.findall(p) or [""])[-1] for p in head.group("params").split(",")]
    if argument not in names:
        return _chosen_texts(argument, text, head.end(), at)
    index = names.index(argument)
    found = []
    call = re.compile(rf"(?<![\w]){re.escape(head.group('name'))}\s*\(")
    for other in texts.values():
        for match in call.finditer(other):
            arguments = _arguments(other, match.end())
            if _is_declaration(arguments) or not index < len(arguments) <= len(names):
                continue  # a declaration, or a namesake of another file taking more
            if _is_declaration([a.partition("=")[0] for a in arguments]):
                continue  # a declaration with default values
            given = _passed_texts(arguments[index], other, match.start(), texts, depth + 1)
            if given is None:
                return None
            found += given
    return found or None


def _open_function_heads(text: str, at: int) -> list[re.Match]:
    """The heads of the functions (not the loops or branches) whose body is open at `at`."""
    return [
        h for h in _FUNCTION_HEAD.finditer(text, 0, at)
        if h.group("name") not in _STATEMENTS and _braces_open(text, h.end(), at)
    ]  # fmt: skip


def _chosen_texts(name: str, text: str, start: int, at: int) -> list[str] | None:
    """The texts a local of the function (between `start` and `at`) holds when every value it
    is given is a string literal, or a choice of two (`const char* code = failed ? "A" :
    "B";`, `code = "C";`), or it is a loop's variable over a braced list of literals (`for
    (const char* member : {"A", "B"})`). None for any other local."""
    spelled = re.escape(name)
    found = []
    loops = re.compile(rf"\bfor\s*\([^;:()]*\b{spelled}\s*:\s*\{{(?P<items>[^{{}}]*)\}}")
    for loop in loops.finditer(text, start, at):
        items = [item.strip() for item in loop.group("items").split(",")]
        if not all(item.startswith('"') and item.endswith('"') for item in items):
            return None
        found += [item[1:-1] for item in items]
    assignment = re.compile(rf"(?<![\w.>]){spelled}\s*=\s*(?P<value>[^;{{}}=][^;{{}}]*);")
    given = list(assignment.finditer(text, start, at))
    # From its last declaration on (an inner block's namesake before it is another variable).
    declared = [n for n, m in enumerate(given) if _DECLARED.search(text, start, m.start())]
    for value in (m.group("value").strip() for m in given[declared[-1] if declared else 0 :]):
        chosen = _CHOICE_OF_TEXTS.fullmatch(value)
        if chosen:
            found += [chosen.group("first"), chosen.group("second")]
        elif re.fullmatch(r'"[^"]*"', value):
            found.append(value[1:-1])
        elif value != "nullptr":
            return None
    return found or None


def _field_texts(field: str, texts: dict) -> list[str] | None:
    """The texts a field of a constant table's rows holds: for each struct with that member,
    each row (`{"a", run, "X"}`) of each `const Struct name[] = {...}` table, the row's item at
    the member's place. None where one of them is not a string literal, or there is no table."""
    found = []
    for text in texts.values():
        for struct in _STRUCT.finditer(text):
            members = [m for m in text[struct.end() : _closing(text, struct.end())].split(";")]
            named = [_member_name(m) for m in members]
            if field not in named:
                continue
            place = named.index(field)
            table = re.compile(rf"\b{struct.group('name')}\s+\w+\s*\[\s*\]\s*=\s*\{{")
            for opening in table.finditer(text):
                for _, row in _rows(text, opening.end()):
                    items = _arguments(row, 1)
                    given = items[place].strip() if len(items) > place else ""
                    if not (given.startswith('"') and given.endswith('"')):
                        return None
                    found.append(given[1:-1])
    return found or None


def _member_name(declaration: str) -> str:
    """A struct member's name: the last word of its declaration, or a function pointer's."""
    pointer = re.search(r"\(\s*\*\s*(?P<name>[A-Za-z_]\w*)\s*\)", declaration)
    return pointer.group("name") if pointer else (_IDENTIFIER.findall(declaration) or [""])[-1]


def _closing(text: str, start: int) -> int:
    """The offset of the `}` closing the block whose `{` ends just before `start`."""
    depth = 1
    for index in range(start, len(text)):
        depth += {"{": 1, "}": -1}.get(text[index], 0)
        if depth == 0:
            return index
    return len(text)


def _braces_open(text: str, start: int, at: int) -> bool:
    """Whether the block opened just before `start` is still open at `at`."""
    return text.count("{", start, at) >= text.count("}", start, at)


def _is_declaration(arguments: list[str]) -> bool:
    """Whether a parenthesised list is a function's parameter list rather than a call's
    arguments: each item is a type and a name."""
    return all(
        re.fullmatch(r"(?:const\s+)?[\w:<>]+(?:\s*[*&]+\s*|\s+)\w+", a.strip()) for a in arguments
    )


def _arguments(text: str, start: int) -> list[str]:
    """The top-level arguments of the call whose `(` ends just before `start`."""
    arguments, depth, current = [], 0, []
    for char in text[start:]:
        if char in "([{":
            depth += 1
        elif char in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif char == "," and depth == 0:
            arguments.append("".join(current))
            current = []
            continue
        current.append(char)
    arguments.append("".join(current))
    return arguments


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
    return _string_constant(spelled, text, use.start(), all_texts)


def _string_constant(name: str, text: str, at: int, all_texts) -> str | None:
    """The value of the string constant `name` declared last before offset `at` in `text`,
    else in another file of the module; None where there is none."""
    constant = re.compile(_STRING_CONSTANT.format(re.escape(name)))
    before = [m.group("value") for m in constant.finditer(text, 0, at)]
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
