"""The package finder, its loaders and its path hook on odd input: objects
that are not modules, entries the hook cannot resolve, crafted names, a first
set-up that fails part way, and standard modules missing from sys.modules."""
import os
import pathlib
import shutil
import sys
import textwrap

import pytest

import quelm
from support import SERVED, run_python

FINDER = """
import sys
finder = next(f for f in sys.meta_path if type(f).__name__ == "PackageLoader")
hook = next(h for h in sys.path_hooks if getattr(h, "__name__", "") == "quelm_path_hook")
"""


def with_finder(code):
    """`code` (indented) after `import quelm`, with `finder` and `hook` bound."""
    return "import quelm\n" + FINDER + textwrap.dedent(code)


def finder():
    (f,) = [f for f in sys.meta_path if type(f).__name__ == "PackageLoader"]
    return f


def path_hook():
    (h,) = [h for h in sys.path_hooks if getattr(h, "__name__", "") == "quelm_path_hook"]
    return h


def extension_file():
    return pathlib.Path(quelm.__path__[0]).parent / ("quelm" + quelm.__file__.split("__init__", 1)[1])


# ---- exec_module on objects that are not modules ----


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
def test_path_hook_answers_import_error(entry):
    with pytest.raises(ImportError):
        path_hook()(entry)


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


def test_get_code_binds_the_name_without_running_its_text():
    import quelm.utils.hash as module

    seen = []

    class Crafted(str):
        def __repr__(self):
            seen.append("repr")
            return "seen.append('ran') or 'quelm.utils.hash'"

        def __str__(self):
            seen.append("str")
            return "seen.append('ran')"

    code = finder().get_code(Crafted("quelm.utils.hash"))
    namespace = {"__name__": "__main__", "__loader__": finder(), "seen": seen}
    exec(code, namespace)
    assert seen == []
    assert namespace["__name__"] == "__main__"
    assert namespace["obj_to_hash"](1) == module.obj_to_hash(1)
    assert code.co_filename == module.__file__
    assert [finder().get_code(n) for n in ("quelm.utils", "quelm.curve", "json", 7)] == [None] * 4


# ---- A first set-up that fails part way leaves nothing half-installed ----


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


def test_failed_set_up_under_an_outer_package_renames_once(tmp_path):
    outer = tmp_path / "outer"
    outer.mkdir()
    (outer / "__init__.py").write_text("")
    shutil.copy(extension_file(), outer / extension_file().name)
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


def test_root_spec_loader_after_reload_and_reimport():
    result = run_python(
        with_finder(
            """
        import importlib
        import quelm
        first = quelm.__loader__
        importlib.reload(quelm)
        print(quelm.__spec__.loader is quelm.__loader__, quelm.__loader__ not in (finder, first))
        del sys.modules["quelm"]
        import quelm as again
        print(again is not quelm, again.__spec__.loader is again.__loader__, again.__loader__ is not finder)
        print(again.__file__ == quelm.__file__, again.__spec__.submodule_search_locations is again.__path__)
        """
        )
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True True", "True True True", "True True"]


# ---- Standard modules are kept, not imported again at each use ----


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


def test_signature_and_keyword_hint_once_their_modules_are_gone():
    result = run_python(
        """
        import sys
        import quelm.utils.hash as h, quelm.utils.mtdump as m
        def hint():
            try:
                h.obj_to_hash(1, sise=2)
            except TypeError as e:
                return str(e)
        print(hint())
        h.obj_to_hash.__signature__
        sys.modules["inspect"] = sys.modules["_suggestions"] = None
        print(hint())
        print(m._calculate_checksum.__signature__)
        """
    )
    assert result.returncode == 0, result.stderr
    hint = "obj_to_hash() got an unexpected keyword argument 'sise'. Did you mean 'size'?"
    assert result.stdout.splitlines() == [hint, hint, "(data: bytes) -> str"]
