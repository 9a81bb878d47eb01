"""Each extension module exports its init function and nothing else.

Anything more in a module's dynamic symbol table (the toolkit's weak template instances, type-info
or GNU-unique symbols) binds to the first loaded module's copy at load time, although every
module carries its own toolkit and C++ runtime.
"""

import glob
import importlib.util
import os
import shutil
import subprocess
import sysconfig

import _loom_probe
import pytest
from tide_loom_kernel.main import NATIVE_MODULES


def module_files() -> list[str]:
    product = [importlib.util.find_spec(name).origin for name in NATIVE_MODULES]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    tests = glob.glob(os.path.join(os.path.dirname(_loom_probe.__file__), f"_loom_*{suffix}"))
    return product + sorted(tests)


def exported(path: str) -> list[str]:
    listed = subprocess.run(
        ["nm", "--dynamic", "--defined-only", path], check=True, capture_output=True, text=True
    ).stdout
    return [line.split()[-1] for line in listed.splitlines() if line.strip()]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
@pytest.mark.parametrize("path", module_files(), ids=os.path.basename)
def test_a_module_exports_only_its_init_function(path):
    assert path.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    name = os.path.basename(path).split(".")[0]
    assert exported(path) == [f"PyInit_{name}"]
