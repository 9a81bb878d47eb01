"""Every name a native module reaches resolves where it looks for it, as its sources spell it:
each `g["name"]` is a global of the loaded module (a definition, a constant, an import, a name
its functions assign) or a builtin; each import, in the module's import table or inside a
function (`import_from`, `import_module`), finds its name in the module it names, against the
installed host. Each optional reach (`g.host_extra`, `g.attr_or`, `g.takes_keyword`) names a
host extra of the one list in support/host_extras.py, and each extra listed there is on our host.
Each member of a host enum a module reads strictly, in any module (`g["ErrorCode"].attr("X")`,
the enum imported in place, `g.import_from(..., "ErrorCode").attr("X")`, or a code handed to a
failure helper that reads it so), or looks up by a literal value (`g["ErrorCode"](5006)`), is on
our host and one the host contract (support.host_contract, the one declaration the Parts-only
host fixtures are built from too) declares, each of which is on our host and found by its
value; a host enum the contract does not declare is read nowhere, and a declared one held in a
variable or handed on, or called with a value the sources do not show (a lookup by value:
ValueError on a host without it), is refused unless the documented calls convert values into it.

Derived from the sources (support.module_sources), so a new lookup or import is checked without
a list to keep; a host rename or a misspelt name fails here rather than when a command runs, or,
for an optional name, rather than silently taking its fallback.
"""

from __future__ import annotations

import builtins
import enum
import importlib
import inspect
import shutil
from pathlib import Path

import pytest
from support.host_contract import ENUMS, KEYWORDS, MODELS, HostEnum
from support.host_extras import HOST_EXTRAS, HostExtra
from support.module_sources import PROJECT, ModuleSources, OptionalUse, Use, native_modules
from tide_loom_kernel.domain.error_codes import ErrorCode
from tide_loom_kernel.domain.result import ErrorInfo

MODULES = native_modules()


def _importable(use: Use) -> bool:
    """Whether `import module` (no name) or `from module import name` works."""
    try:
        module = importlib.import_module(use.module)
    except ImportError:
        return False
    if use.name is None or hasattr(module, use.name):
        return True
    try:  # `from package import submodule`
        importlib.import_module(f"{use.module}.{use.name}")
    except ModuleNotFoundError:
        return False
    return True


@pytest.mark.parametrize("sources", MODULES, ids=[m.module.rpartition(".")[2] for m in MODULES])
def test_every_name_a_module_reaches_resolves(sources: ModuleSources):
    # A spelling the reader misses would make this pass on nothing.
    assert sources.lookups and sources.imports, f"nothing read from {sources.files}"
    assert not sources.unreadable, (
        "imports whose module is neither a string nor a named string constant of the module: "
        f"{sources.unreadable}"
    )
    loaded = vars(importlib.import_module(sources.module))
    known = loaded.keys() | vars(builtins).keys() | sources.set_globals

    unresolved = [f"{u.where}: {u.name}" for u in sources.lookups if u.name not in known]
    unresolved += [
        f"{u.where}: {u.module}" + (f" has no {u.name}" if u.name else " does not import")
        for u in sources.imports
        if not _importable(u)
    ]

    assert not unresolved, f"{sources.module} reaches names that do not resolve: {unresolved}"


def _declared_enums() -> dict[type, HostEnum]:
    """Each enum of the host contract, by our host's class."""
    return {
        getattr(importlib.import_module(declared.module), declared.name): declared
        for declared in ENUMS
    }


def _is_host_class(holder: type) -> bool:
    return holder.__module__.split(".", 1)[0] in ("tide_loom_kernel", "tide_loom_cli")


def _strict_reads_off_the_documented_host(sources: ModuleSources) -> list[str]:
    """The members of host enums the module reads strictly (`g["ErrorCode"].attr("X")`, or a
    code handed to a failure helper that reads it so) that our host lacks, or that the host
    contract (support.host_contract) does not declare: each raises AttributeError on the
    product's host, where a failure was due. A member outside the contract is read with
    g.attr_or, as a host extra."""
    loaded = vars(importlib.import_module(sources.module))
    declared = _declared_enums()
    by_name = {holder.__name__: holder for holder in declared}
    wrong = []
    for use in sources.members:
        holder = _holder(use.module, loaded, by_name)
        if not isinstance(holder, enum.EnumType) or not _is_host_class(holder):
            continue
        contract, name = declared.get(holder), use.name
        if use.value is not None:
            found = holder._value2member_map_.get(use.value)
            if found is None:
                wrong.append(f"{use.where}: {use.module}({use.value}) (not on our host)")
                continue
            name = found.name
        if contract is None:
            wrong.append(f"{use.where}: {use.module}.{name or '<a member>'} (not in the contract)")
        elif name is None:
            if not (use.converted and contract.converted):
                wrong.append(f"{use.where}: {use.module}.<a member the sources do not show>")
        elif name not in holder.__members__:
            wrong.append(f"{use.where}: {use.module}.{name} (not on our host)")
        elif name not in contract.members:
            wrong.append(f"{use.where}: {use.module}.{name} (not documented)")
    return wrong


def _holder(name: str | None, loaded: dict, by_name: dict):
    """The class a strict read names: a global of the module, a declared enum by its name, or
    `module.Name` imported in place (None where it does not resolve: the import test says so)."""
    if name is None:
        return None
    if "." not in name:
        return loaded.get(name, by_name.get(name))
    try:
        return _resolve(name)
    except (ImportError, AttributeError):
        return None


@pytest.mark.parametrize("declared", ENUMS, ids=lambda e: f"{e.module}.{e.name}")
def test_each_declared_member_is_on_our_host_and_found_by_its_value(declared: HostEnum):
    ours = getattr(importlib.import_module(declared.module), declared.name)
    assert set(declared.members) <= set(ours.__members__)
    # No two members share a value: a lookup by value finds each one.
    assert [ours(member.value) for member in ours] == list(ours)


@pytest.mark.parametrize(
    "place", [p for p, f in MODELS.items() if f], ids=lambda place: f"{place[0]}.{place[1]}"
)
def test_each_declared_model_field_is_on_our_host(place):
    ours = getattr(importlib.import_module(place[0]), place[1])
    assert set(MODELS[place]) <= set(ours.model_fields)


@pytest.mark.parametrize("place", KEYWORDS, ids=lambda place: f"{place[0]}.{place[1]}")
def test_each_declared_keyword_is_taken_by_our_host(place):
    function = getattr(_resolve(place[0]), place[1])
    taken = inspect.signature(function).parameters
    assert [k for k in KEYWORDS[place] if k not in taken] == []


def test_an_error_record_carries_its_code_back_to_the_same_member():
    for code in ErrorCode:
        info = ErrorInfo(error_code=code.value, name=code.name, phase="x", message="m")
        assert ErrorCode(info.error_code) is code


@pytest.mark.parametrize("sources", MODULES, ids=[m.module.rpartition(".")[2] for m in MODULES])
def test_every_enum_member_a_module_reads_strictly_is_on_the_documented_host(sources):
    assert not _strict_reads_off_the_documented_host(sources), (
        f"{sources.module} reads enum members strictly that a host lacks (read one outside the "
        "host contract with g.attr_or and its fallback, a row of support/host_extras.py): "
        f"{_strict_reads_off_the_documented_host(sources)}"
    )


def _undeclared(uses: list[OptionalUse]) -> list[str]:
    """The optional reaches that name no host extra of the list: an import must match a row's
    name and module, an attribute or keyword a row's name."""
    declared = {(extra.name, extra.where) for extra in HOST_EXTRAS}
    names = {extra.name for extra in HOST_EXTRAS}
    return [
        f"{use.where}: {use.module + '.' if use.module else ''}{use.name}"
        for use in uses
        if (
            (use.name, use.module) not in declared if use.how == "import" else use.name not in names
        )
    ]


@pytest.mark.parametrize("sources", MODULES, ids=[m.module.rpartition(".")[2] for m in MODULES])
def test_every_optional_name_a_module_reaches_is_a_declared_host_extra(sources: ModuleSources):
    assert not _undeclared(sources.optional), (
        f"{sources.module} reaches optional names that support/host_extras.py does not list "
        f"(misspelt, or a new extra to add with where our host has it and its fallback): "
        f"{_undeclared(sources.optional)}"
    )


def _resolve(dotted: str):
    """The object a dotted path names: the longest importable module, then attributes."""
    parts = dotted.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            found = importlib.import_module(".".join(parts[:cut]))
        except ModuleNotFoundError:
            continue
        for part in parts[cut:]:
            found = getattr(found, part)
        return found
    raise ModuleNotFoundError(dotted)


def _holds(holder, name: str) -> bool:
    """Whether `name` is a module-level name, an attribute or a model field of `holder`, or a
    keyword it takes."""
    if hasattr(holder, name) or name in getattr(holder, "model_fields", {}):
        return True
    if dataclass_fields := getattr(holder, "__dataclass_fields__", None):
        return name in dataclass_fields
    if callable(holder) and not isinstance(holder, type):
        parameter = inspect.signature(holder).parameters.get(name)
        return parameter is not None and parameter.kind != parameter.POSITIONAL_ONLY
    return False


@pytest.mark.parametrize(
    "extra", [e for e in HOST_EXTRAS if e.where], ids=[e.name for e in HOST_EXTRAS if e.where]
)
def test_each_host_extra_is_on_our_host(extra: HostExtra):
    assert _holds(_resolve(extra.where), extra.name), f"our host has no {extra.where}.{extra.name}"


def test_host_extras_are_listed_once():
    names = [extra.name for extra in HOST_EXTRAS]
    assert sorted({n for n in names if names.count(n) > 1}) == []


# Five optional names misspelt, one of each way a module reaches for one.
MISSPELLINGS = [
    ("kernel/tide_loom_kernel/application/ignite/processes/process_proof.cpp",
     '"process_age")', '"process_agee")'),
    ("cli/tide_loom_cli/commands/fleet/support/host_extras.cpp",
     '"tide_loom_cli.profile.removal"', '"tide_loom_cli.profile.removals"'),
    ("cli/tide_loom_cli/commands/fleet/support/host_extras.cpp",
     'registry, "begin_create"', 'registry, "begin_creat"'),
    ("kernel/tide_loom_kernel/application/ignite/start/start_complete.cpp",
     'takes_keyword(verify, "kernel_pid")', 'takes_keyword(verify, "kernel_pids")'),
    ("kernel/tide_loom_kernel/application/ignite/start/start_record.cpp",
     'record, "browser_started"', 'record, "browser_startd"'),
]  # fmt: skip


def _planted(project: Path, trees: tuple[str, ...], plants: list[tuple[str, str, str]]) -> Path:
    """A copy of the module sources of `trees` in `project`, each (path, spelled, planted) of
    `plants` changed in it."""
    shutil.copy(PROJECT / "CMakeLists.txt", project)
    for tree in trees:
        shutil.copytree(
            PROJECT / tree,
            project / tree,
            ignore=shutil.ignore_patterns("*.py", "*.pyc", "*.so", "__pycache__"),
        )
    for path, spelled, planted in plants:
        source = Path(project / path)
        text = source.read_text(encoding="utf-8")
        assert text.count(spelled) == 1, f"{path} no longer spells {spelled} once"
        source.write_text(text.replace(spelled, planted), encoding="utf-8")
    return project


def test_misspelt_optional_names_are_caught(tmp_path):
    project = _planted(tmp_path, ("kernel", "cli"), MISSPELLINGS)

    flagged = [f for m in native_modules(project) for f in _undeclared(m.optional)]

    assert sorted(f.partition(": ")[2] for f in flagged) == [
        "begin_creat",
        "browser_startd",
        "kernel_pids",
        "tide_loom_cli.profile.removals.remove_browser_profile",
        "tide_loom_kernel.infrastructure.runtime.process_util.process_agee",
    ]


# Codes our host has and the product's is not documented to have, read strictly in each way a
# module reads one: named in place (the enum also imported in place), and handed to a failure
# helper that reads it; or the enum held where the sources do not show which member is read (a
# variable, a helper's result), or called with a value they do not show.
STRICT_CODES = [
    ("kernel/tide_loom_kernel/application/ignite/start/execute.cpp",
     'g["ErrorCode"].attr("LOCK_ACQUIRE_TIMEOUT")', 'g["ErrorCode"].attr("SERVER_UNREACHABLE")'),
    ("kernel/tide_loom_kernel/application/ignite/start/start_launch.cpp",
     'fail("GATEWAY_LAUNCH_FAILED"', 'fail("SERVER_REQUEST_FAILED"'),
    ("kernel/tide_loom_kernel/application/ignite/prefetch/prefetch_install.cpp",
     'prefetch_failure(g, "DOWNLOAD_FAILED"', 'prefetch_failure(g, "SERVER_UNAUTHORIZED"'),
    ("kernel/tide_loom_kernel/application/ignite/start/state_check.cpp",
     'g["ErrorCode"].attr("ALREADY_RUNNING")',
     '[&] { auto codes = g["ErrorCode"]; return codes.attr("SERVER_BROWSER_NOT_FOUND"); }()'),
    ("kernel/tide_loom_kernel/application/ignite/start/state_check.cpp",
     'g["ErrorCode"].attr("ALREADY_STARTING")', 'g["ErrorCode"]["SERVER_UNREACHABLE"]'),
    ("kernel/tide_loom_kernel/application/ignite/machine_code.cpp",
     'g["Phase"].attr("FETCH_START_CONFIG")',
     '[](loom::Scope s) -> py::object { return s["Phase"]; }(g).attr("UNDOCUMENTED")'),
    ("kernel/tide_loom_kernel/application/ignite/start/locked_start.cpp",
     'g["Phase"].attr(phase)', 'g.attr(g["enums"], "Phase").attr(phase)'),
    ("kernel/tide_loom_kernel/application/ignite/start/execute.cpp",
     'py::handle id) {\n    return g["_fail"](g["ErrorCode"].attr("BROWSER_LAUNCH_FAILED")',
     'py::handle id) {\n    return g["_fail"](g.import_from("tide_loom_kernel.domain.error_codes",'
     ' "ErrorCode").attr("SERVER_REQUEST_FAILED")'),
    ("kernel/tide_loom_kernel/application/ignite/restart/restart_gateway.cpp",
     'g["ErrorCode"].attr(code)', 'g["ErrorCode"](py::int_(2005))'),
]  # fmt: skip


def test_strict_reads_of_undocumented_codes_are_caught(tmp_path):
    project = _planted(tmp_path, ("kernel",), STRICT_CODES)

    [ignite] = [m for m in native_modules(project) if m.module.endswith(".ignite")]
    flagged = _strict_reads_off_the_documented_host(ignite)

    assert sorted(f.partition(": ")[2] for f in flagged) == [
        "ErrorCode.<a member the sources do not show>",
        "ErrorCode.<a member the sources do not show>",
        "ErrorCode.SERVER_BROWSER_NOT_FOUND (not documented)",
        "ErrorCode.SERVER_REQUEST_FAILED (not documented)",
        "ErrorCode.SERVER_UNAUTHORIZED (not documented)",
        "ErrorCode.SERVER_UNREACHABLE (not documented)",
        "Phase.<a member the sources do not show>",
        "Phase.<a member the sources do not show>",
        "tide_loom_kernel.domain.error_codes.ErrorCode.SERVER_REQUEST_FAILED (not documented)",
    ]


# Members our host has and the host contract does not declare, read strictly by the command-side
# modules: a code in place, a member of an enum a variable holds, a code looked up by a value out
# of sight (fleet), a code one of two chosen texts hands to a helper, a code in a field of a
# table's rows (courier), a member of a declared enum that is not declared, and one of an enum
# the contract does not declare at all (portal).
STRICT_HOST_READS = [
    ("cli/tide_loom_cli/commands/fleet/support/run_and_output.cpp",
     'g["CLIErrorCode"].attr("COMMAND_EXECUTION_FAILED")',
     'g["CLIErrorCode"].attr("REGISTRY_STORAGE_FAILED")'),
    ("cli/tide_loom_cli/command_daemon/courier/system.cpp",
     ': "COMMAND_EXECUTION_FAILED";', ': "REGISTRY_CORRUPT";'),
    ("cli/tide_loom_cli/command_daemon/courier/system.cpp",
     '"Failed to upload logs: ", "REPORT_LOG_FAILED"',
     '"Failed to upload logs: ", "SESSION_STATE_FAILED"'),
    ("cli/tide_loom_cli/command_daemon/portal/failure_mapping.cpp",
     'g["CLIErrorCode"].attr("CLI_INVALID_ARGUMENT")',
     'g.import_from("tide_loom_cli.enums", "BrowserState").attr("STOPPED")'),
    ("cli/tide_loom_cli/command_daemon/portal/failure_mapping.cpp",
     'g["CLIErrorCode"].attr("SESSION_COMMUNICATION_FAILED")',
     'g.import_from("tide_loom_cli.enums", "BrowserSource").attr("LOCAL")'),
    ("cli/tide_loom_cli/commands/fleet/support/run_and_output.cpp",
     'output_formats.attr("JSON")', 'output_formats.attr("TABLE")'),
    ("cli/tide_loom_cli/commands/fleet/support/server_refusal.cpp",
     'g["CLIErrorCode"].attr("COMMAND_EXECUTION_FAILED")', 'g["CLIErrorCode"](code)'),
]  # fmt: skip


def test_strict_reads_outside_the_host_contract_are_caught_in_every_module(tmp_path):
    project = _planted(tmp_path, ("cli",), STRICT_HOST_READS)

    flagged = [f for m in native_modules(project) for f in _strict_reads_off_the_documented_host(m)]

    assert sorted(f.partition(": ")[2] for f in flagged) == [
        "CLIErrorCode.<a member the sources do not show>",
        "CLIErrorCode.REGISTRY_CORRUPT (not documented)",
        "CLIErrorCode.REGISTRY_STORAGE_FAILED (not documented)",
        "CLIErrorCode.SESSION_STATE_FAILED (not documented)",
        "OutputFormat.TABLE (not documented)",
        "tide_loom_cli.enums.BrowserSource.LOCAL (not in the contract)",
        "tide_loom_cli.enums.BrowserState.STOPPED (not documented)",
    ]
