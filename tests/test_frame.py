"""The package frame: module attributes, the package finder, import order,
failures and the tree served under another package."""
import importlib
import os
import pathlib
import pkgutil
import shutil
import sys

import pytest

import quelm
from support import run_python


def finder():
    (f,) = [f for f in sys.meta_path if type(f).__name__ == "PackageLoader"]
    return f


def test_root_package_attributes():
    assert quelm.__doc__ is None
    assert quelm.__package__ == "quelm"
    assert quelm.__cached__ is None
    assert quelm.__path__ == [os.path.dirname(quelm.__file__)]
    assert quelm.__spec__.origin == quelm.__file__
    assert quelm.__spec__.has_location is True
    assert quelm.__spec__.submodule_search_locations is quelm.__path__
    assert quelm.__spec__.loader is quelm.__loader__
    assert quelm.__loader__ is not finder()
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


def test_utils_package_attributes_and_exports():
    import quelm.utils as utils

    assert utils.__doc__ is None
    assert utils.__package__ == "quelm.utils"
    assert utils.__cached__ is None
    assert utils.__file__ == quelm.__path__[0] + "/utils/__init__" + quelm.__file__.split("__init__", 1)[1]
    assert utils.__path__ == [os.path.dirname(utils.__file__)]
    assert utils.__spec__.submodule_search_locations is utils.__path__
    assert utils.__spec__.origin == utils.__file__
    assert utils.__spec__.loader is finder()
    assert utils.__loader__ is not finder()
    assert utils.__all__ == ["mtdump", "hash"]
    assert utils.hash is sys.modules["quelm.utils.hash"]
    assert utils.mtdump is sys.modules["quelm.utils.mtdump"]


@pytest.mark.parametrize(
    "name, package",
    [("quelm.utils.hash", "quelm.utils"), ("quelm.utils.mtdump", "quelm.utils")],
)
def test_plain_module_attributes(name, package):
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
    assert module.__loader__ is not finder()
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


def test_finder_position_and_answers():
    f = finder()
    assert sys.meta_path.index(f) == 2
    assert f.is_package("quelm.curve") is True
    assert f.is_package("quelm.utils") is True
    assert f.is_package("quelm.utils.mtdump") is False
    assert f.is_package("json") is None
    assert f.find_spec("json") is None
    assert f.find_spec("QUELM.utils") is None
    spec = f.find_spec("quelm.utils.hash", None, None)
    assert spec.name == "quelm.utils.hash" and spec.loader is f
    assert spec.origin == quelm.__path__[0] + "/utils/hash" + quelm.__file__.split("__init__", 1)[1]
    assert f.find_spec("quelm.utils").submodule_search_locations == []


def test_finder_and_hook_are_installed_once():
    importlib.reload(quelm)
    assert sum(type(f).__name__ == "PackageLoader" for f in sys.meta_path) == 1
    assert sum(getattr(h, "__name__", "") == "quelm_path_hook" for h in sys.path_hooks) == 1


@pytest.mark.parametrize(
    "package, listing",
    [
        ("quelm", [("curve", True), ("utils", True)]),
        ("quelm.utils", [("hash", False), ("mtd_loader", False), ("mtdump", False)]),
        ("quelm.curve", [("mos_utils", False)]),
    ],
)
def test_iter_modules_lists_direct_submodules(package, listing):
    module = importlib.import_module(package)
    found = [(m.name, m.ispkg) for m in pkgutil.iter_modules(module.__path__)]
    assert found == listing
    prefixed = [m.name for m in pkgutil.iter_modules(module.__path__, package + ".")]
    assert prefixed == [package + "." + name for name, _ in listing]


def test_path_hook_refuses_other_directories(tmp_path):
    (hook,) = [h for h in sys.path_hooks if getattr(h, "__name__", "") == "quelm_path_hook"]
    with pytest.raises(ImportError):
        hook(str(tmp_path))
    loader = hook(quelm.__path__[0] + "/utils/../utils")
    assert [name for name, _ in loader.iter_modules("")] == ["hash", "mtd_loader", "mtdump"]


def test_import_quelm_imports_nothing_and_needs_no_dependencies():
    result = run_python(
        """
        import sys
        import quelm
        assert "quelm.utils" not in sys.modules and "quelm.curve" not in sys.modules
        assert not hasattr(quelm, "utils") and not hasattr(quelm, "curve")
        try:
            import quelm.utils
        except ModuleNotFoundError as e:
            print("error", e.name, e)
        assert "quelm.utils" not in sys.modules
        assert "quelm.utils.hash" not in sys.modules
        import quelm.curve
        assert "quelm.curve.mos_utils" not in sys.modules
        assert "numpy" not in sys.modules
        print("curve ok")
        """,
        block=("dill", "zstandard", "cryptography", "numpy", "pandas", "scipy", "sklearn"),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["error dill No module named 'dill'", "curve ok"]


def test_utils_loads_hash_before_mtdump_but_not_the_loader():
    result = run_python(
        """
        import sys
        import quelm.utils
        names = [n for n in sys.modules if n.startswith("quelm.utils.")]
        print(names)
        ns = {}
        exec("from quelm.utils import *", ns)
        print(sorted(k for k in ns if k != "__builtins__"), ns["hash"] is quelm.utils.hash)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['quelm.utils.hash', 'quelm.utils.mtdump']",
        "['hash', 'mtdump'] True",
    ]


def test_failed_submodule_leaves_no_entry_but_keeps_earlier_ones():
    # mtdump fails on an error that is not an ImportError inside a probe:
    # hash (imported first) stays, mtdump and the package do not.
    result = run_python(
        """
        import sys, types
        class Boom:
            def find_spec(self, name, path=None, target=None):
                if name == "zstandard":
                    raise RuntimeError("zstandard is broken")
        sys.meta_path.insert(0, Boom())
        try:
            import quelm.utils
        except RuntimeError as e:
            print("raised", e)
        print(sorted(n for n in sys.modules if n.startswith("quelm")))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "raised zstandard is broken",
        "['quelm', 'quelm.utils.hash']",
    ]


def test_reimport_after_removal_runs_the_body_again():
    import quelm.utils.hash as first

    del sys.modules["quelm.utils.hash"]
    try:
        second = importlib.import_module("quelm.utils.hash")
        assert second is not first
        assert second.obj_to_hash is not first.obj_to_hash
        assert second.obj_to_hash(1) == first.obj_to_hash(1)
    finally:
        sys.modules["quelm.utils.hash"] = first


def test_reload_runs_the_body_on_the_same_module():
    import quelm.utils.mtdump as mtdump

    before = mtdump.MTDError
    again = importlib.reload(mtdump)
    assert again is mtdump
    assert mtdump.MTDError is not before
    assert mtdump.__spec__._initializing is False


def test_tree_is_served_under_an_outer_package(tmp_path):
    ext = pathlib.Path(quelm.__path__[0]).parent / ("quelm" + quelm.__file__.split("__init__", 1)[1])
    outer = tmp_path / "outer"
    outer.mkdir()
    (outer / "__init__.py").write_text("")
    shutil.copy(ext, outer / ext.name)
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


def test_extension_exports_only_its_entry_point():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    import subprocess

    ext = pathlib.Path(quelm.__path__[0]).parent / ("quelm" + quelm.__file__.split("__init__", 1)[1])
    out = subprocess.run([nm, "-D", "--defined-only", str(ext)], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.split()[1] in "TtWw"]
    assert symbols == ["PyInit_quelm"]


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
