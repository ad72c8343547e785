"""Imports of the package: what each import loads and needs, a submodule
that fails, and the import statements of the module bodies (the errors of a
failing from-import, and the `builtins.__import__` they call) compared with
the same statements written in Python. Each case runs in a fresh interpreter."""

import json

import pytest

from helpers import run_python

# (module whose body runs the statement, the statement, the name the imported
# module is made to lack, what the stand-in module carries)
FROM_IMPORT_CASES = {
    "mos_utils-comb": ("quelm.curve.mos_utils", "from scipy.special import comb", "comb", "file"),
    "mos_utils-circular": ("quelm.curve.mos_utils", "from sklearn.ensemble import VotingRegressor",
                           "VotingRegressor", "initializing"),
    "mos_utils-typing": ("quelm.curve.mos_utils", "from typing import Optional", "Optional", "no-file"),
    "mtdump-second-name": ("quelm.utils.mtdump", "from urllib.request import urlopen, Request", "Request", "file"),
    "mtd_loader-backend": ("quelm.utils.mtd_loader", "from cryptography.hazmat.backends import default_backend",
                           "default_backend", "initializing"),
}


@pytest.mark.slow
@pytest.mark.parametrize("case", FROM_IMPORT_CASES)
def test_failing_from_import_raises_the_interpreters_error(case):
    target, statement, missing, kind = FROM_IMPORT_CASES[case]
    source = statement.split()[1]
    result = run_python(f"""
        import importlib, importlib.machinery, json, sys, types

        if {target!r}.startswith("quelm.utils."):
            import quelm.utils
            sys.modules.pop({target!r}, None)
        real = importlib.import_module({source!r})
        stand_in = types.ModuleType({source!r})
        vars(stand_in).update((k, v) for k, v in vars(real).items() if k != {missing!r} and not k.startswith("__"))
        if {kind!r} != "no-file":
            stand_in.__file__ = "/nowhere/stand_in.py"
        if {kind!r} == "initializing":
            stand_in.__spec__ = importlib.machinery.ModuleSpec({source!r}, None)
            stand_in.__spec__._initializing = True
        sys.modules[{source!r}] = stand_in

        def error(run):
            try:
                run()
            except ImportError as e:
                return [type(e).__name__, str(e), e.name, e.path, e.name_from]

        native = error(lambda: importlib.import_module({target!r}))
        twin = error(lambda: exec({statement!r}, {{}}))
        print(json.dumps([native, twin, {target!r} in sys.modules]))
    """)
    assert result.returncode == 0, result.stderr
    native, twin, still_loaded = json.loads(result.stdout.splitlines()[-1])
    assert native == twin
    assert native[4] == missing
    assert ("partially initialized module" in native[1]) == (kind == "initializing")
    assert not still_loaded


def plain(*names):
    return [[name, None, 0] for name in names]


# The import statements of each body, in order: (name, fromlist, level).
STATEMENTS = {
    "quelm.utils": [["", ["hash", "mtdump"], 1]],
    "quelm.utils.hash": plain("hashlib", "base64", "dill"),
    "quelm.utils.mtdump": plain("base64", "datetime", "hashlib", "importlib", "json", "os", "pickle", "struct",
                                "sys", "io", "importlib.metadata") + [
        ["urllib.request", ["urlopen", "Request"], 0],
        ["pathlib", ["Path"], 0],
        ["typing", ["Any", "Dict", "Literal", "Optional", "Union"], 0],
        ["cryptography.hazmat.primitives.ciphers", ["Cipher", "algorithms", "modes"], 0],
        ["cryptography.hazmat.primitives", ["padding"], 0],
        ["cryptography.hazmat.backends", ["default_backend"], 0],
    ] + plain("zstandard", "dill"),
    "quelm.curve.mos_utils": [["typing", ["Optional"], 0]] + plain("numpy", "pandas") + [
        ["scipy.special", ["comb"], 0],
        ["sklearn.ensemble", ["VotingRegressor"], 0],
    ],
}


@pytest.mark.slow
def test_a_replaced_import_function_is_called_by_every_import_statement():
    # Replaced before the package is first imported, so no body ever saw the
    # interpreter's own function.
    result = run_python("""
        import builtins, json
        original = builtins.__import__
        calls = []

        def spy(name, globals=None, locals=None, fromlist=(), level=0):
            module = (globals or {}).get("__name__", "")
            if module.startswith("quelm"):
                fromlist = list(fromlist) if fromlist is not None else None
                calls.append([module, [name, fromlist, level], globals is locals])
            return original(name, globals, locals, fromlist, level)

        builtins.__import__ = spy
        import quelm.utils
        import quelm.curve.mos_utils
        builtins.__import__ = original
        import quelm.utils.mtd_loader
        print(json.dumps(calls))
    """)
    assert result.returncode == 0, result.stderr
    calls = json.loads(result.stdout.splitlines()[-1])
    assert calls[0][0] == "quelm.utils"
    assert all(module_level for _, _, module_level in calls)
    by_module = {}
    for module, statement, _ in calls:
        by_module.setdefault(module, []).append(statement)
    assert by_module == STATEMENTS


@pytest.mark.slow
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
        blocked=("dill", "zstandard", "cryptography", "numpy", "pandas", "scipy", "sklearn"),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["error dill No module named 'dill'", "curve ok"]


@pytest.mark.slow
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


@pytest.mark.slow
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
