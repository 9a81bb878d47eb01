"""The toolkit's own files read one way: each opens with a comment saying what it is for, and its
headers include one another in one direction only (a header that includes another never gets
included back by it, however far round)."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
NATIVE = ROOT / "native"
FILES = sorted(p for p in NATIVE.rglob("*") if p.suffix in (".c", ".cpp", ".h", ".hpp"))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def included(path: Path) -> list[Path]:
    """The toolkit files `path` includes by quoted name, found as the build finds them."""
    found = []
    for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
        for base in (path.parent, NATIVE / "include"):
            if (base / name).is_file():
                found.append((base / name).resolve())
                break
    return found


def cycles() -> list[list[str]]:
    """Each include cycle among the toolkit's files, as the names along it."""
    graph = {path.resolve(): included(path) for path in FILES}
    found, done = [], set()

    def visit(path, trail):
        if path in trail:
            loop = trail[trail.index(path) :] + [path]
            found.append([p.name for p in loop])
            return
        if path in done:
            return
        for child in graph.get(path, []):
            visit(child, [*trail, path])
        done.add(path)

    for path in graph:
        visit(path, [])
    return found


@pytest.mark.parametrize("path", FILES, ids=lambda p: str(p.relative_to(NATIVE)))
def test_a_toolkit_file_opens_with_its_purpose(path):
    first = path.read_text(encoding="utf-8").lstrip().splitlines()[0]
    assert first.startswith(("//", "/*")) and len(first) > 10, first


def test_toolkit_headers_include_one_another_one_way():
    assert cycles() == []
