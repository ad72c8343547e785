"""The package frame: the attributes of each module, the tree served under
another package, the shared object's exports and subinterpreters."""
import importlib
import os
import pathlib
import shutil
import sys

import pytest

import quelm
from helpers import run_python


def test_root_package_attributes(finder):
    assert quelm.__doc__ is None
    assert quelm.__package__ == "quelm"
    assert quelm.__cached__ is None
    assert quelm.__path__ == [os.path.dirname(quelm.__file__)]
    assert quelm.__spec__.origin == quelm.__file__
    assert quelm.__spec__.has_location is True
    assert quelm.__spec__.submodule_search_locations is quelm.__path__
    assert quelm.__spec__.loader is quelm.__loader__
    assert quelm.__loader__ is not finder
    assert quelm.__builtins__ is not None


def test_base_directory_is_the_extension_directory():
    import importlib.machinery

    (ext,) = [
        p
        for p in pathlib.Path(quelm.__path__[0]).parent.iterdir()
        if p.name.startswith("quelm.") and p.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    ]
    suffix = ext.name[len("quelm"):]
    assert quelm.__file__ == f"{ext.parent}/quelm/__init__{suffix}"


def test_utils_package_attributes_and_exports(finder):
    import quelm.utils as utils

    assert utils.__doc__ is None
    assert utils.__package__ == "quelm.utils"
    assert utils.__cached__ is None
    assert utils.__file__ == quelm.__path__[0] + "/utils/__init__" + quelm.__file__.split("__init__", 1)[1]
    assert utils.__path__ == [os.path.dirname(utils.__file__)]
    assert utils.__spec__.submodule_search_locations is utils.__path__
    assert utils.__spec__.origin == utils.__file__
    assert utils.__spec__.loader is finder
    assert utils.__loader__ is not finder
    assert utils.__all__ == ["mtdump", "hash"]
    assert utils.hash is sys.modules["quelm.utils.hash"]
    assert utils.mtdump is sys.modules["quelm.utils.mtdump"]


@pytest.mark.parametrize(
    "name, package",
    [("quelm.utils.hash", "quelm.utils"), ("quelm.utils.mtdump", "quelm.utils")],
)
def test_plain_module_attributes(finder, name, package):
    module = importlib.import_module(name)
    assert module.__doc__ is None
    assert module.__package__ == package
    assert module.__cached__ is None
    assert module.__file__ == quelm.__path__[0] + "/" + name.split(".", 1)[1].replace(".", "/") + (
        quelm.__file__.split("__init__", 1)[1]
    )
    assert module.__spec__.origin == module.__file__
    assert module.__spec__.has_location is True
    assert module.__spec__.submodule_search_locations is None
    assert not hasattr(module, "__path__")
    assert module.__loader__ is not finder
    assert module.__spec__._initializing is False


def test_curve_is_a_namespace_package_without_names():
    import quelm.curve as curve

    assert type(curve.__path__).__name__ == "_NamespacePath"
    assert list(curve.__path__) == [quelm.__path__[0] + "/curve"]
    assert curve.__package__ == "quelm.curve"
    assert curve.__doc__ is None
    assert not hasattr(curve, "__file__") and not hasattr(curve, "__cached__")
    assert curve.__spec__.has_location is False
    assert curve.__spec__.submodule_search_locations == []
    # Only a submodule, once imported, is bound on the package.
    own = {k for k in vars(curve) if not k.startswith("__")}
    assert own <= {"mos_utils"}


@pytest.mark.slow
def test_tree_is_served_under_an_outer_package(outer_package, extension_file, tmp_path):
    ext, outer = extension_file, outer_package
    result = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import outer.quelm.utils.mtdump as m
        import outer.quelm.curve as c
        print(m.__name__, m.__package__)
        print(m.__file__ == {str(outer)!r} + "/quelm/utils/mtdump{ext.name[5:]}")
        print(list(c.__path__) == [{str(outer)!r} + "/quelm/curve"])
        print(sorted(n for n in sys.modules if "quelm" in n))
        print(m.MTDError.__module__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "outer.quelm.utils.mtdump outer.quelm.utils",
        "True",
        "True",
        "['outer.quelm', 'outer.quelm.curve', 'outer.quelm.utils', 'outer.quelm.utils.hash', 'outer.quelm.utils.mtdump']",
        "outer.quelm.utils.mtdump",
    ]


@pytest.mark.slow
def test_extension_exports_only_its_entry_point(extension_file):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    import subprocess

    out = subprocess.run([nm, "-D", "--defined-only", str(extension_file)], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.split()[1] in "TtWw"]
    assert symbols == ["PyInit_quelm"]


@pytest.mark.slow
@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_subinterpreters_get_an_import_error(config):
    result = run_python(
        f"""
        import _interpreters
        interp = _interpreters.create({config!r})
        failure = _interpreters.exec(interp, "import quelm")
        print(failure.type.__name__)
        _interpreters.destroy(interp)
        import quelm.utils.hash
        print(len(quelm.utils.hash.obj_to_hash(1)))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["ImportError", "8"]
