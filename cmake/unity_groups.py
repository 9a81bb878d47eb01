"""Splits a module's sources into unity build groups whose files can share one translation unit.

Module files keep file-local helpers under the same names (every command file has its own
`execute`); two such files in one unit would redefine them. A file joins the first group holding
none of the names it declares at file level and fewer than --size files; otherwise it starts a
new group. Names are read from unindented declarations (clang-format indents everything nested),
so a name seen twice only ever splits a group that could have stayed whole.

Prints one line per source: `<group number> <path>`.
"""

import argparse
import re

DECLARED = [
    re.compile(r"^#define\s+(\w+)"),
    re.compile(r"^(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)"),
    re.compile(r"^using\s+(\w+)\s*="),
    # Functions and variables: a type, then the name, then what follows a declared name.
    re.compile(r"^(?!(?:namespace|using|return|template)\b)[A-Za-z_][\w:<>,*&\[\] ]*?[\s*&]"
               r"(\w+)\s*(?:\(|=|\{|;|\[)"),
]  # fmt: skip


def declared_names(path: str) -> set[str]:
    names = set()
    with open(path, encoding="utf-8") as source:
        for line in source:
            for pattern in DECLARED:
                found = pattern.match(line)
                if found:
                    names.add(found.group(1))
                    break
    return names


def groups(paths: list[str], size: int) -> list[list[str]]:
    made: list[tuple[list[str], set[str]]] = []
    for path in paths:
        names = declared_names(path)
        for files, taken in made:
            if len(files) < size and not names & taken:
                files.append(path)
                taken |= names
                break
        else:
            made.append(([path], names))
    return [files for files, _ in made]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, required=True, help="most files in one group")
    parser.add_argument("paths", nargs="+")
    options = parser.parse_args()
    for number, files in enumerate(groups(sorted(options.paths), options.size)):
        for path in files:
            print(number, path)


if __name__ == "__main__":
    main()
