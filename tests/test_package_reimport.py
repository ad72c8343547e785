"""Reloading a module, or removing it from sys.modules and importing it
again, runs its body again and leaves a working module; the cases that
exercise every module run in a fresh interpreter."""

import importlib
import sys
import textwrap

import pytest

from helpers import run_python, with_finder

MODULES = ["quelm", "quelm.utils", "quelm.utils.hash", "quelm.utils.mtdump", "quelm.utils.mtd_loader",
           "quelm.curve", "quelm.curve.mos_utils"]

# Uses every module once, by looking each up in sys.modules afresh.
EXERCISE = """
def exercise(tmp):
    import sys, os
    import numpy as np, pandas as pd
    import quelm.utils.hash, quelm.utils.mtdump, quelm.utils.mtd_loader, quelm.curve.mos_utils
    h, m, l, mu = (sys.modules[n] for n in ("quelm.utils.hash", "quelm.utils.mtdump",
                                           "quelm.utils.mtd_loader", "quelm.curve.mos_utils"))
    assert len(h.obj_to_hash([1, 2])) == 8
    path = os.path.join(tmp, "x.mtd")
    key = m.save_dump({"a": 1}, path, passphrase="auto")["passphrase"]
    assert m.load_dump(path, key) == {"a": 1} and l.load_dump(path, key) == {"a": 1}
    try:
        l.load_dump(path)
    except l.MTDDecryptionError:
        pass
    class M:
        def predict(self, X):
            return np.full(X.shape[0], -6.0)
    models = {"NLD": {c: M() for c in mu._DEVICE_CONFIG["NLD"]["CURVE_INFO"]}}
    curves = mu.predict_curves_for_inputs(models, pd.Series(dict(A=1.0, B=2.0, C=3.0, D=4.0, E=5.0)), "NLD")
    assert [c["y_coords"][0] for c in curves] == [-6.0, -6.0]
"""


def run(code):
    return run_python(EXERCISE + textwrap.dedent(code))


@pytest.mark.slow
@pytest.mark.parametrize("name", MODULES)
def test_reload(name, tmp_path):
    result = run(f"""
        import importlib, sys
        exercise({str(tmp_path)!r})
        module = importlib.import_module({name!r})
        for _ in range(2):
            assert importlib.reload(module) is module
            exercise({str(tmp_path)!r})
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.slow
@pytest.mark.parametrize("name", MODULES)
def test_remove_and_import_again(name, tmp_path):
    result = run(f"""
        import importlib, sys
        exercise({str(tmp_path)!r})
        for _ in range(2):
            first = sys.modules.pop({name!r})
            again = importlib.import_module({name!r})
            assert again is not first and again.__name__ == {name!r}
            exercise({str(tmp_path)!r})
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.slow
def test_remove_the_whole_tree_and_import_again(tmp_path):
    result = run(f"""
        import sys
        exercise({str(tmp_path)!r})
        for _ in range(2):
            for n in [n for n in sys.modules if n == "quelm" or n.startswith("quelm.")]:
                del sys.modules[n]
            exercise({str(tmp_path)!r})
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.slow
@pytest.mark.parametrize("config", [None, "isolated", "legacy"])
def test_subinterpreter_after_the_main_interpreter_loaded_the_package(config, tmp_path):
    create = "_interpreters.create()" if config is None else f"_interpreters.create({config!r})"
    result = run(f"""
        import _interpreters
        exercise({str(tmp_path)!r})
        interp = {create}
        for name in ("quelm", "quelm.utils.mtdump", "quelm.curve.mos_utils"):
            failure = _interpreters.exec(interp, "import " + name)
            print(failure.type.__name__ if failure else "imported")
        _interpreters.destroy(interp)
        exercise({str(tmp_path)!r})
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["ImportError"] * 3 + ["ok"]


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


@pytest.mark.slow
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
