"""Raising, handling and carrying errors exactly as the same statements
written in Python do: `raise X(message)` calls whatever the name holds, an
error raised inside an except clause or a with exit carries the handled one
as its context, and errors from the caller's code pass through untouched."""

import importlib.metadata
import os
import pickle
import sys

import pytest

import quelm.curve.mos_utils as mu
from quelm.utils import hash as qhash
from quelm.utils import mtd_loader, mtdump

from helpers import KEY, PLD_INPUTS, assemble, outcome, record, run_python

MODULES = [mtdump, mtd_loader]


# ---- raise X(message): a call of the name, then a raise of its result ----

class BrokenInit(Exception):
    def __init__(self, message):
        raise RuntimeError("constructor failed: " + message)


class NotAnInstance(Exception):
    def __new__(cls, *args):
        return 42


REBINDINGS = {
    "factory of an instance": lambda message: KeyError("made", message),
    "factory of a class": lambda message: LookupError,
    "factory of a non-exception": lambda message: 42,
    "None": None,
    "failing constructor": BrokenInit,
    "class making no instance": lambda message: NotAnInstance,
}


def python_raise(X, message):
    """The reader's raise statement, written in Python."""
    raise X(message)


def write_dump(path, info, payload):
    path.write_bytes(assemble(info, payload))
    return path


def magic_site(module, tmp_path):
    path = tmp_path / "bad.mtd"
    path.write_bytes(b"NOPE")
    return lambda: module.load_dump(str(path))


def no_key_site(module, tmp_path):
    path = write_dump(tmp_path / "enc.mtd", record("x", encrypted=True), b"\0" * 32)
    return lambda: module.load_dump(str(path))


def checksum_site(module, tmp_path):
    path = write_dump(tmp_path / "plain.mtd", record("x"), pickle.dumps(1))
    return lambda: module.load_dump(str(path), checksum="wrong")


def short_payload_site(module, tmp_path):
    return lambda: module._decrypt_data(b"short", KEY)


SITES = {
    # site: (name raised, message, call maker)
    "magic": ("MTDFormatError", "Not a valid .mtd file.", magic_site),
    "missing key": ("MTDDecryptionError", "File is encrypted, but no passphrase was provided.", no_key_site),
    "checksum": ("MTDChecksumError", None, checksum_site),
    "short payload": ("MTDFormatError", "Invalid encrypted data length.", short_payload_site),
}


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
@pytest.mark.parametrize("site", SITES)
@pytest.mark.parametrize("rebinding", REBINDINGS)
def test_container_raise_calls_the_bound_name(module, site, rebinding, tmp_path, monkeypatch):
    name, message, make_call = SITES[site]
    call = make_call(module, tmp_path)
    if message is None:  # the checksum text depends on the payload: take it from a normal run
        message = str(outcome(call).args[0])
    X = REBINDINGS[rebinding]
    monkeypatch.setattr(module, name, X)
    got = outcome(call)
    assert got == outcome(lambda: python_raise(X, message))
    assert got.type is not SystemError and got.notes is None


DECRYPT_FAILED = "Decryption failed. The key may be incorrect or the data may be corrupt."


def python_decrypt_clause(X):
    """_decrypt_data's guarded region and except clause for an empty
    ciphertext, written in Python."""
    from cryptography.hazmat.primitives import padding
    try:
        padding.PKCS7(128).unpadder().finalize()
    except ValueError:
        raise X(DECRYPT_FAILED)


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
@pytest.mark.parametrize("rebinding", REBINDINGS)
def test_decryption_raise_in_the_except_clause(module, rebinding, monkeypatch):
    X = REBINDINGS[rebinding]
    monkeypatch.setattr(module, "MTDDecryptionError", X)
    got = outcome(lambda: module._decrypt_data(bytes(16), KEY))
    assert got == outcome(lambda: python_decrypt_clause(X))
    assert got.context is ValueError


# ---- statements of an except clause run while the error is handled ----

def python_decrypt_clause_unbound():
    """The same except clause with the class name bound nowhere."""
    from cryptography.hazmat.primitives import padding
    try:
        padding.PKCS7(128).unpadder().finalize()
    except ValueError:
        raise MTDDecryptionError(DECRYPT_FAILED)  # noqa: F821


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_name_lookup_in_the_except_clause_chains(module, monkeypatch):
    monkeypatch.delattr(module, "MTDDecryptionError")
    got = outcome(lambda: module._decrypt_data(bytes(16), KEY))
    assert got == outcome(python_decrypt_clause_unbound)
    assert (got.type, got.args) == (NameError, ("name 'MTDDecryptionError' is not defined",))
    assert got.context is ValueError


class Manager:
    """A stand-in for the opened file: its read gives bytes that are not a
    dump (so the with body raises) and its __exit__ behaves as told."""

    def __init__(self, exit_behaviour):
        self.exit_behaviour = exit_behaviour
        self.exits = []

    def __call__(self, *args):
        return self

    def __enter__(self):
        return self

    def read(self, n=-1):
        return b"NOPE"

    def __exit__(self, *exc_info):
        self.exits.append(exc_info[0])
        return self.exit_behaviour()


class BadBool:
    def __bool__(self):
        raise RuntimeError("no truth value")


def failing_exit():
    raise KeyError("exit failed")


EXITS = {
    "exit raises": failing_exit,
    "exit result has no truth value": BadBool,
    "exit returns a false value": lambda: 0,
}


def python_with(manager, X):
    """load_dump's container block, written in Python."""
    with manager as f:
        if f.read(4) != b"MTD1":
            raise X("Not a valid .mtd file.")


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
@pytest.mark.parametrize("exit_behaviour", EXITS)
def test_with_exit_runs_while_the_error_is_handled(module, exit_behaviour, monkeypatch):
    ours, twin = Manager(EXITS[exit_behaviour]), Manager(EXITS[exit_behaviour])
    monkeypatch.setattr(module, "open", ours, raising=False)
    got = outcome(lambda: module.load_dump("anything"))
    assert got == outcome(lambda: python_with(twin, module.MTDFormatError))
    assert ours.exits == twin.exits == [module.MTDFormatError]


def python_version_clause(version, metadata):
    """The loaded-modules loop's try statement for one name, written in Python."""
    try:
        version("json")
    except metadata.PackageNotFoundError:
        pass


@pytest.mark.parametrize("replacement", ["deleted", "not a class"])
def test_except_class_lookup_runs_while_handling(replacement, monkeypatch):
    not_found = importlib.metadata.PackageNotFoundError

    def version(name):
        raise not_found(name)

    monkeypatch.setattr(importlib.metadata, "version", version)
    if replacement == "deleted":
        monkeypatch.delattr(importlib.metadata, "PackageNotFoundError")
    else:
        monkeypatch.setattr(importlib.metadata, "PackageNotFoundError", 5)
    got = outcome(mtdump._get_loaded_modules_info)
    assert got == outcome(lambda: python_version_clause(version, importlib.metadata))
    assert got.type is (AttributeError if replacement == "deleted" else TypeError)
    assert got.context is not_found


SELF_TEST = """
import builtins, runpy, sys
real_print = builtins.print

def print_hook(*args):
    # Just before case 4's load, the checksum error class becomes {rebound}.
    if str(args[0]) == "Testing with incorrect checksum...":
        sys.modules["__main__"].__dict__["MTDChecksumError"] = {rebound}
    real_print(*args)

builtins.print = print_hook
try:
    runpy.run_module("quelm.utils.mtdump", run_name="__main__", alter_sys=True)
except BaseException as e:
    builtins.print = real_print
    print("RESULT", type(e).__name__, e, "|", type(e.__context__).__name__, e.__context__)
"""


def python_case_4(X):
    try:
        try:
            raise X("Checksum mismatch")
        except X:
            pass
    except BaseException as e:
        return f"RESULT {type(e).__name__} {e} | {type(e.__context__).__name__} {e.__context__}"


@pytest.mark.slow
@pytest.mark.parametrize("rebound", ["5", "None"])
def test_self_test_raise_and_except_use_the_bound_name(rebound, tmp_path):
    run = run_python(SELF_TEST.format(rebound=rebound), cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    last = run.stdout.strip().splitlines()[-1]
    assert last == python_case_4(eval(rebound))
    assert not os.path.exists(tmp_path / "test_dump.mtd")


# A finder that, while `zstandard` is being imported, rebinds the module
# body's ImportError and fails with the class it rebound it to: the probe's
# `except ImportError:` sees the name as it is then, as a Python body would.
PROBE_NAME = """
import sys
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name == "zstandard":
            sys.modules["quelm.utils.mtdump"].ImportError = {rebound}
            raise {raised}("blocked zstandard")
sys.meta_path.insert(0, Finder())
try:
    import quelm.utils.mtdump as m
    print("imported", m.ZSTANDARD_AVAILABLE, hasattr(m, "zstd"))
except BaseException as e:
    print("failed", type(e).__name__, type(e.__context__).__name__)
"""


@pytest.mark.slow
@pytest.mark.parametrize("rebound, raised, expected", [
    ("ValueError", "ValueError", "imported False False"),
    ("ValueError", "ImportError", "failed ImportError NoneType"),
    ("5", "ImportError", "failed TypeError ImportError"),
])
def test_import_probe_matches_the_name_it_sees(rebound, raised, expected):
    run = run_python(PROBE_NAME.format(rebound=rebound, raised=raised))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == expected


# ---- errors of the caller's code cross the package untouched ----

class Probed(Exception):
    """An exception that records every attribute lookup that misses and
    fails it with another error: nothing may look at it on its way."""

    misses = []

    def __getattr__(self, name):
        Probed.misses.append(name)
        raise LookupError(name)


class Hostile:
    def __reduce__(self):
        raise Probed("from reduce")


class Restored:
    def __init__(self):
        self.value = 1

    def __setstate__(self, state):
        raise Probed("from setstate")


class ProbedModel:
    def predict(self, X):
        raise Probed("from predict")


def pickled_restored(tmp_path):
    path = tmp_path / "restored.mtd"
    mtdump.save_dump(Restored(), path)
    return path


ENTRY_POINTS = {
    "save_dump": lambda tmp_path: lambda: mtdump.save_dump(Hostile(), tmp_path / "x.mtd"),
    "load_dump": lambda tmp_path: (lambda p: lambda: mtdump.load_dump(p))(pickled_restored(tmp_path)),
    "mtd_loader.load_dump": lambda tmp_path: (lambda p: lambda: mtd_loader.load_dump(p))(
        pickled_restored(tmp_path)),
    "obj_to_hash": lambda tmp_path: lambda: qhash.obj_to_hash(Hostile()),
    "predict_curves_for_inputs": lambda tmp_path: lambda: mu.predict_curves_for_inputs(
        {"PLD": {c: ProbedModel() for c in mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]}}, PLD_INPUTS, "PLD"),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_errors_pass_through_unprobed(entry, tmp_path, monkeypatch):
    call = ENTRY_POINTS[entry](tmp_path)
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    Probed.misses.clear()
    with pytest.raises(Probed) as info:
        call()
    assert Probed.misses == [] and unraisable == []
    assert info.value.args[0].startswith("from ")
    assert info.value.__context__ is None and info.value.__cause__ is None
