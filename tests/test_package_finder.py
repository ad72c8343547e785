"""The package finder, its loaders and its path hook: their place and
answers, the listing of submodules, and odd input: objects that are not
modules, entries the hook cannot resolve, crafted names, a first set-up that
fails part way, and standard modules missing from sys.modules."""
import importlib
import pkgutil
import sys

import pytest

import quelm
from helpers import SERVED, run_python, with_finder

# ---- What the finder and the path hook answer ----

def test_finder_position_and_answers(finder):
    f = finder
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


def test_path_hook_refuses_other_directories(path_hook, tmp_path):
    with pytest.raises(ImportError):
        path_hook(str(tmp_path))
    loader = path_hook(quelm.__path__[0] + "/utils/../utils")
    assert [name for name, _ in loader.iter_modules("")] == ["hash", "mtd_loader", "mtdump"]


# ---- exec_module on objects that are not modules ----


@pytest.mark.slow
@pytest.mark.parametrize("name", SERVED)
def test_exec_module_runs_into_whatever_dict_it_is_given(name):
    # As the interpreter's loaders do: `module.__name__` first, then the body
    # runs in `module.__dict__` (a dict, else exec's own TypeError); never a
    # crash. Through the finder and through the module's own loader.
    result = run_python(
        with_finder(
            f"""
        import importlib, types
        name = {name!r}
        module = importlib.import_module(name)

        def attempt(loader, obj):
            try:
                loader.exec_module(obj)
            except Exception as e:
                return f"{{type(e).__name__}}: {{e}}"
            finally:
                sys.modules[name] = module
            return "ok"

        for loader in (finder, module.__loader__):
            print(attempt(loader, object()))
            print(attempt(loader, type(name, (), {{}})))
            ns = types.SimpleNamespace(__name__=name)
            print(attempt(loader, ns), sorted(set(vars(module)) ^ set(vars(ns))))
            print(ns.__spec__.name == name, ns.__loader__ is not finder,
                  getattr(ns, "__file__", None) == getattr(module, "__file__", None))
        """
        )
    )
    assert result.returncode == 0, result.stderr
    # quelm.curve's set-up leaves __doc__ alone: a new module has it, the
    # namespace object does not.
    differ = ["__doc__"] if name == "quelm.curve" else []
    assert result.stdout.splitlines() == 2 * [
        "AttributeError: 'object' object has no attribute '__name__'",
        "TypeError: exec() globals must be a dict, not mappingproxy",
        f"ok {differ}",
        "True True True",
    ]


# ---- The path hook refuses what it does not serve, whatever the file system does ----


class _BadPath:
    def __fspath__(self):
        raise OSError("no path here")


@pytest.mark.parametrize(
    "entry",
    ["", "relative/elsewhere", "/", b"/", 42, None, _BadPath()],
    ids=["empty", "relative", "root", "bytes", "int", "none", "fspath-fails"],
)
def test_path_hook_answers_import_error(path_hook, entry):
    with pytest.raises(ImportError):
        path_hook(entry)


@pytest.mark.slow
def test_path_hook_with_the_working_directory_gone():
    # A relative entry cannot be resolved any more; the hook refuses it like
    # the interpreter's own hooks, so imports (and the traceback print at the
    # end, which imports more) go on through the other entries.
    result = run_python(
        with_finder(
            """
        import os, pkgutil, tempfile
        import quelm
        gone = tempfile.mkdtemp()
        os.chdir(gone)
        os.rmdir(gone)
        try:
            hook("rel")
        except ImportError as e:
            print("refused", type(e.__context__).__name__)
        print([n for n, _ in hook(quelm.__path__[0]).iter_modules("")])
        sys.path.insert(0, "rel")
        import colorsys
        try:
            import no_such_module_anywhere
        except ModuleNotFoundError as e:
            print("missing", e.name)
        print([m.name for m in pkgutil.iter_modules(quelm.__path__)])
        raise KeyError("shown")
        """
        )
    )
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "refused FileNotFoundError",
        "['curve', 'utils']",
        "missing no_such_module_anywhere",
        "['curve', 'utils']",
    ]
    assert result.stderr.splitlines()[-1] == "KeyError: 'shown'", result.stderr


# ---- get_code never turns the caller's name object into source ----


def test_get_code_binds_the_name_without_running_its_text(finder):
    import quelm.utils.hash as module

    seen = []

    class Crafted(str):
        def __repr__(self):
            seen.append("repr")
            return "seen.append('ran') or 'quelm.utils.hash'"

        def __str__(self):
            seen.append("str")
            return "seen.append('ran')"

    code = finder.get_code(Crafted("quelm.utils.hash"))
    namespace = {"__name__": "__main__", "__loader__": finder, "seen": seen}
    exec(code, namespace)
    assert seen == []
    assert namespace["__name__"] == "__main__"
    assert namespace["obj_to_hash"](1) == module.obj_to_hash(1)
    assert code.co_filename == module.__file__
    assert [finder.get_code(n) for n in ("quelm.utils", "quelm.curve", "json", 7)] == [None] * 4


# ---- A first set-up that fails part way leaves nothing half-installed ----


@pytest.mark.slow
@pytest.mark.parametrize(
    "broken, message",
    [
        ("meta_path", "'tuple' object has no attribute 'insert'"),
        ("path_hooks", "'tuple' object has no attribute 'append'"),
    ],
)
def test_failed_first_set_up_is_undone_and_the_next_one_completes(broken, message):
    result = run_python(
        f"""
        import os, pkgutil, sys
        saved = sys.{broken}
        sys.{broken} = tuple(saved)
        try:
            import quelm
        except AttributeError as e:
            print("failed:", e)

        def installed():
            return ([type(f).__name__ for f in sys.meta_path].count("PackageLoader"),
                    [getattr(h, "__name__", "") for h in sys.path_hooks].count("quelm_path_hook"))

        print("quelm" in sys.modules, installed())
        sys.{broken} = saved
        import quelm, quelm.utils.hash
        print(installed())
        base = os.path.dirname(quelm.__path__[0])
        print(quelm.__path__ == [os.path.dirname(quelm.__file__)],
              any(n.startswith("quelm.") and n.endswith(".so") for n in os.listdir(base)))
        print(quelm.utils.hash.__file__.startswith(quelm.__path__[0] + "/utils/hash."))
        print([m.name for m in pkgutil.iter_modules(quelm.__path__)])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"failed: {message}",
        "False (0, 0)",
        "(1, 1)",
        "True True",
        "True",
        "['curve', 'utils']",
    ]


@pytest.mark.slow
def test_failed_set_up_under_an_outer_package_renames_once(outer_package, tmp_path):
    outer = outer_package
    result = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        saved = sys.path_hooks
        sys.path_hooks = tuple(saved)
        try:
            import outer.quelm
        except AttributeError:
            print("failed")
        sys.path_hooks = saved
        import outer.quelm.utils.hash as h
        print(h.__name__, h.__file__.startswith({str(outer)!r} + "/quelm/utils/hash."))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["failed", "outer.quelm.utils.hash True"]


# ---- The root's spec carries its own loader, however it was (re)loaded ----


# ---- Standard modules are kept, not imported again at each use ----


@pytest.mark.slow
@pytest.mark.parametrize("imported", ["quelm", "quelm, quelm.utils, quelm.curve"])
def test_import_os_afresh_after_the_package(imported):
    # Without frozen modules, `import os` goes through the path finder and
    # every path hook; a hook that imported os itself would recurse.
    result = run_python(
        f"""
        import importlib, sys
        import {imported}
        del sys.modules["os"], sys.modules["os.path"]
        importlib.invalidate_caches()
        sys.path_importer_cache.clear()
        import os
        print(os.__file__.endswith("os.py"), os.path.join("a", "b"))
        """,
        flags=("-X", "frozen_modules=off"),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True a/b"]
