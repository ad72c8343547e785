"""Calls, keyword unpacking, tuple unpacking and the order in which a body
evaluates its names, each compared with the same statements written in
Python."""

import os
import textwrap

import numpy as np
import pytest

import quelm.curve.mos_utils as mu
import quelm.utils.hash as qhash
import quelm.utils.mtdump as mtdump
from helpers import PLD_INPUTS, Stub, outcome, run_python


def python_twin(source, namespace):
    """The function defined by `source`, with `namespace` as its globals."""
    exec(textwrap.dedent(source), namespace)
    return namespace


def curve_config(params=None, variants=None):
    config = {"BASE_INPUT_COLS": ["nf", "A"],
              "CURVE_INFO": {"c": {"x_label": "X", "x_unit": "V", "y_label": "Y", "y_unit": "A",
                                   "variants": {"default": {}} if variants is None else variants,
                                   "x_range": np.array([0.0, 0.5, 1.0])}}}
    if params is not None:
        config["PREDICTION_PARAMS"] = params
    return config


# ---- f(**mapping) -------------------------------------------------------------

class RepeatedKeys:
    def keys(self):
        return ["auto_linear_blend", "auto_linear_blend"]

    def __getitem__(self, key):
        return 1


class MissingItem:
    def keys(self):
        return ["auto_linear_blend"]

    def __getitem__(self, key):
        raise KeyError("gone")


class MissingItemTwoArgs(MissingItem):
    def __getitem__(self, key):
        raise KeyError("a", "b")


class KeysFails:
    def keys(self):
        raise TypeError("keys failed")


def _predict_single_curve(models, device_inputs, device_type, curve_type, variant, x_coords, config=None,
                          **pred_kwargs):
    return None


_predict_single_curve.__module__ = "quelm.curve.mos_utils"


@pytest.mark.parametrize("params", [
    RepeatedKeys(), MissingItem(), MissingItemTwoArgs(), KeysFails(), {1: 2}, 7, {"models": 1},
], ids=["repeated-key", "keyerror", "keyerror-two-args", "keys-raises", "non-str-key", "not-a-mapping",
        "positional-name"])
def test_keyword_unpacking_errors_are_the_interpreters(params):
    config = curve_config(params)
    models = {"XYZ": {"c": Stub()}}
    # Compared: the exception type and message (the first two fields).
    native = outcome(lambda: mu.predict_curves_for_inputs(models, PLD_INPUTS, "XYZ", config=config))[:2]
    x_coords = config["CURVE_INFO"]["c"]["x_range"]
    twin = outcome(lambda: _predict_single_curve(models, PLD_INPUTS, "XYZ", "c", {}, x_coords, config, **params))[:2]
    assert native == twin
    assert native[0] != "returned"


@pytest.mark.slow
def test_self_test_passthrough_merges_like_the_interpreter(tmp_path):
    # load_dump(**save_result) with a save result whose keys() repeats a name.
    result = run_python("""
        import builtins, runpy, sys

        class Repeats:
            # A mapping (not a dict) whose keys() names "path" twice.
            def __init__(self, result):
                self.result = result

            def keys(self):
                return ["path", "path"]

            def items(self):
                return self.result.items()

            def __getitem__(self, key):
                return self.result[key]

        def spy_print(*args):
            ns = sys._getframe(1).f_globals
            save_dump = ns["save_dump"]
            if args[0].startswith("\\n--- Testing Case 5"):
                ns["save_dump"] = lambda *a, **k: Repeats(save_dump(*a, **k))
            builtins.print(*args)

        fake = dict(vars(builtins), print=spy_print)
        try:
            runpy.run_module("quelm.utils.mtdump", run_name="__main__", init_globals={"__builtins__": fake})
        except TypeError as e:
            print("error:", e)
    """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == (
        "error: __main__.load_dump() got multiple values for keyword argument 'path'")


# ---- a, b = value -------------------------------------------------------------

class Items(dict):
    """A variants dict whose items() gives the listed entries."""

    def __init__(self, entries):
        super().__init__()
        self.entries = entries

    def items(self):
        return iter(self.entries)


def failing_pair():
    yield "default"
    raise LookupError("iteration failed")


UNPACK_CASES = {
    "not-iterable": lambda: [5],
    "none": lambda: [None],
    "too-few": lambda: [("default",)],
    "too-many-tuple": lambda: [("default", {}, 3)],
    "too-many-list": lambda: [["default", {}, 3]],
    "too-many-iterator": lambda: [iter(["default", {}, 3])],
    "item-iteration-fails": lambda: [failing_pair()],
}


@pytest.mark.parametrize("case", UNPACK_CASES)
def test_variant_unpacking_errors_are_the_interpreters(case):
    entries = UNPACK_CASES[case]
    native = outcome(lambda: mu.predict_curves_for_inputs({"XYZ": {"c": Stub()}}, PLD_INPUTS, "XYZ",
                                                          config=curve_config(variants=Items(entries()))))[:2]

    def twin():
        for variant_label, variant_dict in Items(entries()).items():
            pass

    assert native[0] != "returned"
    assert native == outcome(twin)[:2]


@pytest.mark.slow
@pytest.mark.parametrize("case,bad", [
    # save_dump's result iterated for printing: {k: v for k, v in save_result.items() ...}
    ("shown", "[5]"), ("shown", "[('path',)]"), ("shown", "[('a', 1, 2)]"),
    # loaded_obj, info = load_dump(..., return_info=True)
    ("loaded", "5"), ("loaded", "[1, 2, 3]"), ("loaded", "(1,)"),
])
def test_self_test_unpacking_errors_are_the_interpreters(tmp_path, case, bad):
    result = run_python(f"""
        import builtins, runpy, sys

        class Items(dict):
            def items(self):
                return {bad}

        def spy_print(*args):
            ns = sys._getframe(1).f_globals
            if args[0].startswith("\\n--- Testing Case 2"):
                if {case!r} == "shown":
                    ns["save_dump"] = lambda *a, **k: Items()
                else:
                    ns["load_dump"] = lambda *a, **k: {bad}
            builtins.print(*args)

        def twin():
            if {case!r} == "shown":
                {{k: v for k, v in Items().items() if k != 'passphrase'}}
            else:
                loaded_obj, info = {bad}

        fake = dict(vars(builtins), print=spy_print)
        for run in (lambda: runpy.run_module("quelm.utils.mtdump", run_name="__main__",
                                             init_globals={{"__builtins__": fake}}), twin):
            try:
                run()
            except Exception as e:
                print("error:", type(e).__name__, e, e.__context__ is None)
    """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    native, twin = result.stdout.splitlines()[-2:]
    assert native.startswith("error:")
    assert native == twin
    assert not (tmp_path / "test_dump.mtd").exists()


# ---- evaluation order ---------------------------------------------------------

class Spy:
    """Stands for a value: records every attribute read and call on it, in
    order, and answers with what the real object answers (wrapped again)."""

    def __init__(self, log, name, real):
        self._log, self._name, self._real = log, name, real

    def __getattr__(self, attr):
        self._log.append(f"{self._name}.{attr}")
        return Spy(self._log, f"{self._name}.{attr}", getattr(self._real, attr))

    def __call__(self, *args, **kwargs):
        self._log.append(f"{self._name}()")
        unwrap = lambda v: v._real if isinstance(v, Spy) else v  # noqa: E731
        result = self._real(*map(unwrap, args), **{k: unwrap(v) for k, v in kwargs.items()})
        return Spy(self._log, f"{self._name}()", result)


def test_obj_to_hash_evaluates_callees_before_arguments(monkeypatch):
    real = {name: getattr(qhash, name) for name in ("dill", "hashlib", "base64")}
    native_log, twin_log = [], []
    for name, module in real.items():
        monkeypatch.setattr(qhash, name, Spy(native_log, name, module))
    native = qhash.obj_to_hash([1, 2], 7)

    ns = python_twin("""
        def obj_to_hash(obj, size=5):
            obj_pkl = dill.dumps(obj)
            h = hashlib.blake2b(digest_size=size)
            h.update(obj_pkl)
            version = base64.b32encode(h.digest()).decode('utf-8').replace('=', '0')
            return version
    """, {name: Spy(twin_log, name, module) for name, module in real.items()})
    twin = ns["obj_to_hash"]([1, 2], 7)
    assert native_log == twin_log
    assert native._real == twin._real


class Formats:
    """A caller's checksum that records when it is formatted into a message."""

    def __init__(self, log):
        self.log = log

    def __format__(self, spec):
        self.log.append("format")
        return "formatted"


def recorder(log, name):
    return lambda *args, **kwargs: log.append(name)


# Each case: module globals deleted, globals replaced by recorders, attributes
# of os deleted, the package's call, and the Python twin of its statement.
ORDER_CASES = {
    # req = Request(path, headers=storage_options or {})
    # with urlopen(req) as response:
    "Request-before-urlopen": dict(
        delete=["urlopen"], record=["Request"],
        native=lambda log, path: mtdump.load_dump("http://127.0.0.1:9/x.mtd"),
        twin="""
            def run(log, path):
                req = Request("http://127.0.0.1:9/x.mtd", headers=None or {})
                with urlopen(req) as response:
                    pass
        """),
    # raise MTDChecksumError(f"Checksum mismatch: expected {checksum_to_verify}, got {actual_checksum}")
    "error-class-before-message": dict(
        delete=["MTDChecksumError"],
        native=lambda log, path: mtdump.load_dump(path, checksum=Formats(log)),
        twin="""
            def run(log, path):
                checksum_to_verify, actual_checksum = Formats(log), "0" * 64
                raise MTDChecksumError(f"Checksum mismatch: expected {checksum_to_verify}, got {actual_checksum}")
        """),
    # os.urandom(AES_KEY_SIZE)
    "os.urandom-before-AES_KEY_SIZE": dict(
        delete=["AES_KEY_SIZE"], delete_os=["urandom"],
        native=lambda log, path: mtdump._generate_key(),
        twin="""
            def run(log, path):
                return os.urandom(AES_KEY_SIZE)
        """),
}


@pytest.mark.parametrize("case", ORDER_CASES)
def test_names_are_looked_up_in_evaluation_order(monkeypatch, tmp_path, case):
    case = ORDER_CASES[case]
    path = str(tmp_path / "d.mtd")
    mtdump.save_dump({"a": 1}, path)
    native_log, twin_log = [], []
    with monkeypatch.context() as mp:
        for attr in case.get("delete_os", ()):
            mp.delattr(os, attr)
        for name in case["delete"]:
            mp.delattr(mtdump, name)
        for name in case.get("record", ()):
            mp.setattr(mtdump, name, recorder(native_log, name))
        native = outcome(lambda: case["native"](native_log, path))[:2]

        ns = dict(vars(mtdump), Formats=Formats)
        for name in case.get("record", ()):
            ns[name] = recorder(twin_log, name)
        twin = outcome(lambda: python_twin(case["twin"], ns)["run"](twin_log, path))[:2]
    assert native[0] != "returned"
    assert (native, native_log) == (twin, twin_log)


@pytest.mark.slow
def test_self_test_looks_print_up_before_its_argument(tmp_path):
    # print(f"Saved dump with result: ...") with `print` gone: the NameError
    # comes before the save result is iterated.
    result = run_python("""
        import builtins, runpy, sys
        log = []

        class Items(dict):
            def items(self):
                log.append("items")
                return super().items()

        def spy_print(*args):
            ns = sys._getframe(1).f_globals
            if args[0].startswith("\\n--- Testing Case 1"):
                save_dump = ns["save_dump"]
                ns["save_dump"] = lambda *a, **k: Items(save_dump(*a, **k))
                del fake["print"]
            builtins.print(*args)

        fake = dict(vars(builtins), print=spy_print)
        try:
            runpy.run_module("quelm.utils.mtdump", run_name="__main__", init_globals={"__builtins__": fake})
        except NameError as e:
            print("error:", e, log)
    """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "error: name 'print' is not defined []"
