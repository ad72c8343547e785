"""Reference counts across many calls of every function of the four modules,
on the success path and on each error path: the arguments, what the results
hold of them, and the modules' own globals and tables end where they began."""

import base64
import gc
import json
import os
import pickle
import random
import struct
import sys
import tempfile
import types

import numpy as np
import pytest
import zstandard
from sklearn.linear_model import LinearRegression

import quelm.curve.mos_utils as mu
from quelm.utils import hash as qhash
from quelm.utils import mtd_loader, mtdump

from helpers import NLD_INPUTS, PLD_INPUTS, assemble, fitted_linear, fitted_voting, open_fds, record, reference_encrypt, run_python

CALLS = 200
WARM_UP = 20

# Hundreds of calls per case, in rounds.
pytestmark = pytest.mark.slow


def fresh(text):
    """A str equal to `text` but a new, non-interned object."""
    return "".join(list(text))


def checksum_of(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


class Ctx(types.SimpleNamespace):
    """Inputs built once per module: dumps of every form and damaged ones."""


@pytest.fixture(scope="module")
def ctx():
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=base) as tmp:
        c = Ctx(tmp=tmp)
        c.obj = {"numbers": [1, 2, 3], "text": fresh("payload"), "blob": os.urandom(64)}
        c.key = os.urandom(32)
        c.key_text = fresh(base64.b64encode(c.key).decode())
        # Fixed bytes rather than fresh random ones: the "garbage" cases expect
        # pickle's UnpicklingError, and random data that starts with an
        # extension opcode gives ValueError instead (about one run in 85).
        c.data = random.Random(0).randbytes(200)
        c.pickled = pickle.dumps(c.obj, protocol=5)
        c.compressed = zstandard.compress(c.pickled)
        c.ciphertext = reference_encrypt(c.data, c.key)
        c.bad_block = c.ciphertext[:16] + os.urandom(17)  # not a whole number of blocks

        def path(name):
            return fresh(os.path.join(tmp, name))

        def write(name, data):
            p = path(name)
            with open(p, "wb") as f:
                f.write(data)
            return p

        c.save_path = path("save.mtd")
        c.missing_dir_path = path("no/such/dir/x.mtd")
        c.full_path = fresh("/dev/full")
        c.plain = path("plain.mtd")
        mtdump.save_dump(c.obj, c.plain, compression=None)
        c.zstd = path("zstd.mtd")
        mtdump.save_dump(c.obj, c.zstd)
        c.encrypted = path("enc.mtd")
        mtdump.save_dump(c.obj, c.encrypted, passphrase=c.key)
        c.dill_dump = path("dill.mtd")
        mtdump.save_dump(c.obj, c.dill_dump, serializer="dill")
        # A wrong key whose decryption fails deterministically: the payload
        # is not a whole number of blocks.
        c.bad_blocks = write("badblocks.mtd", assemble(record("0" * 64, encrypted=True), c.bad_block))
        c.bad_magic = write("magic.mtd", b"XXXX" + b"\x00" * 40)
        c.short = write("short.mtd", b"MTD1\x05\x00")
        c.bad_json = write("json.mtd", b"MTD1" + struct.pack("<Q", 5) + b"{nope" + struct.pack("<Q", 0))
        c.list_info = write("list.mtd", assemble([1, 2], b""))
        c.no_dump = write("nodump.mtd", assemble({"version": 1}, b""))
        c.unknown_compression = write("lz4.mtd", assemble(record(checksum_of(c.pickled), compression="lz4"),
                                                          c.pickled))
        c.unknown_serializer = write("ser.mtd", assemble(record(checksum_of(c.pickled), serializer="json"),
                                                         c.pickled))
        c.bad_checksum = write("sum.mtd", assemble(record("0" * 64), c.pickled))
        c.missing = path("missing.mtd")
        c.closed_url = fresh("http://127.0.0.1:1/x.mtd")
        c.generator = (i for i in range(3))
        yield c


# What pickle raises for a local function differs between interpreter versions.
UNPICKLABLE = (pickle.PicklingError, AttributeError)


def lambda_obj():
    return lambda: 0


# ---- The cases: (module, function name, inputs from the context, expected exception). ----

def case(module, name, make, exc=None, id=None):
    return pytest.param(module, name, make, exc, id=id)


MTDUMP_CASES = [
    case(mtdump, "_get_environment_info", lambda c: ((), {})),
    case(mtdump, "_get_loaded_modules_info", lambda c: ((), {})),
    case(mtdump, "_generate_key", lambda c: ((), {})),
    case(mtdump, "_prepare_key", lambda c: ((None,), {}), id="none"),
    case(mtdump, "_prepare_key", lambda c: ((c.key_text,), {}), id="text"),
    case(mtdump, "_prepare_key", lambda c: ((c.key,), {}), id="bytes"),
    case(mtdump, "_prepare_key", lambda c: ((12345.5,), {}), TypeError, id="other-type"),
    case(mtdump, "_prepare_key", lambda c: ((fresh("!!not base64"),), {}), ValueError, id="bad-base64"),
    case(mtdump, "_prepare_key", lambda c: ((c.key[:10],), {}), ValueError, id="short-bytes"),
    case(mtdump, "_prepare_key", lambda c: ((fresh("c2hvcnQ="),), {}), ValueError, id="short-text"),
    case(mtdump, "_encrypt_data", lambda c: ((c.data, c.key), {})),
    case(mtdump, "_encrypt_data", lambda c: ((c.data, c.key[:10]), {}), ValueError, id="bad-key"),
    case(mtdump, "_encrypt_data", lambda c: ((12345.5, c.key), {}), TypeError, id="not-bytes"),
    case(mtdump, "_decrypt_data", lambda c: ((c.ciphertext, c.key), {})),
    case(mtdump, "_decrypt_data", lambda c: ((c.data[:5], c.key), {}), "MTDFormatError", id="short"),
    case(mtdump, "_decrypt_data", lambda c: ((c.bad_block, c.key), {}), "MTDDecryptionError",
         id="bad-blocks"),
    case(mtdump, "_decrypt_data", lambda c: ((c.ciphertext, c.key[:10]), {}), ValueError, id="bad-key"),
    case(mtdump, "_compress_data", lambda c: ((c.data, None), {}), id="none"),
    case(mtdump, "_compress_data", lambda c: ((c.data, fresh("zstd")), {}), id="zstd"),
    case(mtdump, "_compress_data", lambda c: ((c.data, fresh("lz4")), {}), ValueError, id="unknown"),
    case(mtdump, "_compress_data", lambda c: ((12345.5, "zstd"), {}), TypeError, id="not-bytes"),
    case(mtdump, "_decompress_data", lambda c: ((c.compressed, "zstd"), {}), id="zstd"),
    case(mtdump, "_decompress_data", lambda c: ((c.data, None), {}), id="none"),
    case(mtdump, "_decompress_data", lambda c: ((c.data, "zstd"), {}), zstandard.ZstdError, id="garbage"),
    case(mtdump, "_decompress_data", lambda c: ((c.data, fresh("lz4")), {}), ValueError, id="unknown"),
    case(mtdump, "_serialize_obj", lambda c: ((c.obj, "pickle", 5), {}), id="pickle"),
    case(mtdump, "_serialize_obj", lambda c: ((c.obj, "dill", 4), {}), id="dill"),
    case(mtdump, "_serialize_obj", lambda c: ((c.obj, fresh("json"), 5), {}), ValueError, id="unknown"),
    case(mtdump, "_serialize_obj", lambda c: ((lambda_obj(), "pickle", 5), {}), UNPICKLABLE,
         id="unpicklable"),
    case(mtdump, "_deserialize_obj", lambda c: ((c.pickled, "pickle"), {}), id="pickle"),
    case(mtdump, "_deserialize_obj", lambda c: ((c.pickled, "dill"), {}), id="dill"),
    case(mtdump, "_deserialize_obj", lambda c: ((c.data, "pickle"), {}), pickle.UnpicklingError, id="garbage"),
    case(mtdump, "_deserialize_obj", lambda c: ((c.pickled, fresh("json")), {}), ValueError, id="unknown"),
    case(mtdump, "_calculate_checksum", lambda c: ((c.data,), {})),
    case(mtdump, "_calculate_checksum", lambda c: ((12345.5,), {}), TypeError, id="not-bytes"),
    case(mtdump, "save_dump", lambda c: ((c.obj, c.save_path), {}), id="default"),
    case(mtdump, "save_dump", lambda c: ((c.obj, c.save_path), {"compression": None, "serializer": "dill"}),
         id="plain-dill"),
    case(mtdump, "save_dump", lambda c: ((c.obj, c.save_path), {"passphrase": "auto"}), id="auto-key"),
    case(mtdump, "save_dump", lambda c: ((c.obj, c.save_path), {"passphrase": c.key_text,
                                                                  "meta": {"who": fresh("me")}}), id="key-meta"),
    case(mtdump, "save_dump", lambda c: ((c.obj, c.missing_dir_path), {}), FileNotFoundError, id="no-dir"),
    case(mtdump, "save_dump", lambda c: ((c.obj, c.full_path), {}), OSError, id="full"),
    case(mtdump, "save_dump", lambda c: ((c.obj, c.tmp), {}), IsADirectoryError, id="directory"),
    case(mtdump, "save_dump", lambda c: ((c.obj, c.save_path), {"passphrase": 12345.5}), TypeError,
         id="bad-passphrase"),
    case(mtdump, "save_dump", lambda c: ((c.obj, c.save_path), {"compression": fresh("lz4")}), ValueError,
         id="bad-compression"),
    case(mtdump, "save_dump", lambda c: ((c.obj, c.save_path), {"serializer": fresh("json")}), ValueError,
         id="bad-serializer"),
    case(mtdump, "save_dump", lambda c: ((lambda_obj(), c.save_path), {}), UNPICKLABLE,
         id="unpicklable"),
    case(mtdump, "save_dump", lambda c: ((c.obj, c.save_path), {"meta": {"x": object()}}), TypeError,
         id="meta-not-json"),
]

LOAD_CASES = [
    ("plain", lambda c: ((c.plain,), {}), None),
    ("zstd", lambda c: ((c.zstd,), {}), None),
    ("encrypted", lambda c: ((c.encrypted, c.key_text), {}), None),
    ("encrypted-bytes-key", lambda c: ((c.encrypted, c.key), {}), None),
    ("callers-checksum", lambda c: ((c.zstd,), {"checksum": checksum_of(c.pickled)}), None),
    ("missing", lambda c: ((c.missing,), {}), FileNotFoundError),
    ("directory", lambda c: ((c.tmp,), {}), IsADirectoryError),
    ("bad-magic", lambda c: ((c.bad_magic,), {}), "MTDFormatError"),
    ("short-header", lambda c: ((c.short,), {}), struct.error),
    ("bad-json", lambda c: ((c.bad_json,), {}), json.JSONDecodeError),
    ("info-not-a-dict", lambda c: ((c.list_info,), {}), TypeError),
    ("no-dump-member", lambda c: ((c.no_dump,), {}), KeyError),
    ("no-passphrase", lambda c: ((c.encrypted,), {}), "MTDDecryptionError"),
    ("bad-blocks", lambda c: ((c.bad_blocks, c.key), {}), "MTDDecryptionError"),
    ("bad-passphrase", lambda c: ((c.plain, 12345.5), {}), TypeError),
    ("bad-base64", lambda c: ((c.plain, fresh("!!")), {}), ValueError),
    ("unknown-compression", lambda c: ((c.unknown_compression,), {}), ValueError),
    ("unknown-serializer", lambda c: ((c.unknown_serializer,), {}), ValueError),
    ("stored-checksum", lambda c: ((c.bad_checksum,), {}), "MTDChecksumError"),
    ("callers-checksum-wrong", lambda c: ((c.plain,), {"checksum": fresh("0" * 64)}), "MTDChecksumError"),
    ("refused-url", lambda c: ((c.closed_url,), {}), OSError),
]


def load_cases(module):
    out = []
    for id, make, exc in LOAD_CASES:
        out.append(case(module, "load_dump", make, exc, id=id))
    return out


MTDUMP_CASES += load_cases(mtdump) + [
    case(mtdump, "load_dump", lambda c: ((c.dill_dump,), {"return_info": True}), id="dill-with-info"),
]

LOADER_CASES = [
    case(mtd_loader, "_prepare_key", lambda c: ((c.key_text,), {}), id="text"),
    case(mtd_loader, "_prepare_key", lambda c: ((12345.5,), {}), TypeError, id="other-type"),
    case(mtd_loader, "_prepare_key", lambda c: ((fresh("!!"),), {}), ValueError, id="bad-base64"),
    case(mtd_loader, "_decrypt_data", lambda c: ((c.ciphertext, c.key), {})),
    case(mtd_loader, "_decrypt_data", lambda c: ((c.data[:5], c.key), {}), "MTDFormatError", id="short"),
    case(mtd_loader, "_decrypt_data", lambda c: ((c.bad_block, c.key), {}), "MTDDecryptionError",
         id="bad-blocks"),
    case(mtd_loader, "_decompress_data", lambda c: ((c.compressed, "zstd"), {}), id="zstd"),
    case(mtd_loader, "_decompress_data", lambda c: ((c.data, None), {}), id="none"),
    case(mtd_loader, "_decompress_data", lambda c: ((c.data, fresh("lz4")), {}), ValueError, id="unknown"),
    case(mtd_loader, "_deserialize_obj", lambda c: ((c.pickled, "pickle"), {})),
    case(mtd_loader, "_deserialize_obj", lambda c: ((c.pickled, fresh("dill")), {}), ValueError, id="dill"),
    case(mtd_loader, "_deserialize_obj", lambda c: ((c.data, "pickle"), {}), pickle.UnpicklingError,
         id="garbage"),
    case(mtd_loader, "_calculate_checksum", lambda c: ((c.data,), {})),
    case(mtd_loader, "_calculate_checksum", lambda c: ((12345.5,), {}), TypeError, id="not-bytes"),
    case(mtd_loader, "load_dump", lambda c: ((c.dill_dump,), {}), ValueError, id="dill-payload"),
] + load_cases(mtd_loader)

HASH_CASES = [
    case(qhash, "obj_to_hash", lambda c: ((c.obj,), {}), id="default-size"),
    case(qhash, "obj_to_hash", lambda c: ((c.obj, 12), {}), id="size"),
    case(qhash, "obj_to_hash", lambda c: ((c.obj, 0), {}), ValueError, id="size-0"),
    case(qhash, "obj_to_hash", lambda c: ((c.obj, fresh("5")), {}), TypeError, id="size-text"),
    case(qhash, "obj_to_hash", lambda c: ((c.generator,), {}), TypeError, id="generator"),
]


# ---- Curve inputs: stub and small fitted models. ----

PLD_CURVES = list(mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"])
NLD_CURVES = list(mu._DEVICE_CONFIG["NLD"]["CURVE_INFO"])
PLD_FITTED = {c: LinearRegression().fit(np.random.default_rng(i).uniform(size=(20, 8 if c == "breakdown" else 9)),
                                        np.random.default_rng(i + 50).uniform(size=20))
              for i, c in enumerate(PLD_CURVES)}
NLD_FITTED = {"id-vg": fitted_voting(8, 1), "id-vg.linear": fitted_linear(8, 2),
              "id-vd": fitted_voting(8, 3, kinds=("lr", "ridge"))}
assert mu._DEVICE_CONFIG["NLD"]["CURVE_INFO"].keys() == {"id-vg", "id-vd"}
SAT = mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]["id-vg-sat"]


class NoPredict:
    pass


class Flat:
    """A model that keeps nothing between calls."""

    def predict(self, X):
        return np.full(X.shape[0], 1e-6)


class Failing:
    def predict(self, X):
        raise RuntimeError("model failed")


CURVE_CASES = [
    case(mu, "_smoothstep", lambda c: ((np.linspace(0, 1, 11),), {}), id="default-order"),
    case(mu, "_smoothstep", lambda c: ((np.linspace(-1, 2, 11), -1.0, 2.0, 5), {}), id="order-5"),
    case(mu, "_smoothstep", lambda c: ((fresh("x"),), {}), TypeError, id="text"),
    case(mu, "_smoothstep", lambda c: ((np.linspace(0, 1, 3), 0, 1, fresh("2")), {}), TypeError,
         id="order-text"),
    case(mu, "_predict_from_submodels", lambda c: ((PLD_FITTED["id-vg-sat"], np.ones((5, 9))), {}), id="single"),
    case(mu, "_predict_from_submodels", lambda c: ((NLD_FITTED["id-vg"], np.ones((5, 8))), {}), id="voting"),
    case(mu, "_predict_from_submodels", lambda c: ((NoPredict(), np.ones((5, 9))), {}), ValueError,
         id="no-predict"),
    case(mu, "_predict_from_submodels", lambda c: ((Failing(), np.ones((5, 9))), {}), RuntimeError,
         id="predict-fails"),
    case(mu, "_predict_from_submodels", lambda c: ((PLD_FITTED["id-vg-sat"], np.ones((5, 3))), {}), ValueError,
         id="wrong-width"),
    case(mu, "_predict_single_curve",
         lambda c: (({"PLD": PLD_FITTED}, PLD_INPUTS, "PLD", "id-vg-sat", SAT["variants"]["Vb=0.82"],
                     SAT["x_range"]), {}), id="pld"),
    case(mu, "_predict_single_curve",
         lambda c: (({"NLD": NLD_FITTED}, NLD_INPUTS, "NLD", "id-vg", {},
                     mu._DEVICE_CONFIG["NLD"]["CURVE_INFO"]["id-vg"]["x_range"]), {"auto_linear_blend": 3}),
         id="nld-blend"),
    case(mu, "_predict_single_curve",
         lambda c: (({"PLD": {}}, PLD_INPUTS, "PLD", "id-vg-sat", {}, SAT["x_range"]), {}), KeyError,
         id="no-model"),
    case(mu, "_predict_single_curve",
         lambda c: (({"PLD": PLD_FITTED}, PLD_INPUTS.drop("nf"), "PLD", "id-vg-sat", {}, SAT["x_range"]), {}),
         KeyError, id="missing-input"),
    case(mu, "_predict_single_curve",
         lambda c: (({"PLD": {"id-vg-sat": Flat(), "id-vg-sat.linear": Flat()}}, PLD_INPUTS, "PLD", "id-vg-sat",
                     {}, SAT["x_range"]), {"auto_linear_blend": fresh("5")}), TypeError, id="bad-blend"),
    case(mu, "predict_curves_for_inputs", lambda c: (({"PLD": PLD_FITTED}, PLD_INPUTS, "PLD"), {}), id="pld"),
    case(mu, "predict_curves_for_inputs", lambda c: (({"NLD": NLD_FITTED}, NLD_INPUTS, "NLD"), {}), id="nld"),
    case(mu, "predict_curves_for_inputs",
         lambda c: (({"PLD": PLD_FITTED}, PLD_INPUTS, "PLD"), {"curve_types": [fresh("breakdown")]}),
         id="one-curve"),
    case(mu, "predict_curves_for_inputs", lambda c: (({}, PLD_INPUTS, fresh("XYZ")), {}), KeyError,
         id="unknown-device"),
    case(mu, "predict_curves_for_inputs",
         lambda c: (({"PLD": PLD_FITTED}, PLD_INPUTS, "PLD"), {"curve_types": [fresh("nope")]}), KeyError,
         id="unknown-curve"),
    case(mu, "predict_curves_for_inputs",
         lambda c: (({"PLD": {}}, PLD_INPUTS, "PLD"), {}), KeyError, id="no-models"),
    case(mu, "predict_curves_for_inputs",
         lambda c: (({"PLD": PLD_FITTED}, PLD_INPUTS, "PLD"),
                    {"config": {"CURVE_INFO": mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"],
                                "BASE_INPUT_COLS": mu._DEVICE_CONFIG["PLD"]["BASE_INPUT_COLS"],
                                "PREDICTION_PARAMS": [1, 2]}}), TypeError, id="params-not-a-mapping"),
    case(mu, "predict_curves_for_inputs",
         lambda c: (({"PLD": {c: Failing() for c in PLD_CURVES}}, PLD_INPUTS, "PLD"), {}), RuntimeError,
         id="model-fails"),
    case(mu._DEVICE_CONFIG["NLD"], "INPUT_TRANSFORM", lambda c: ((NLD_INPUTS,), {}), id="nld-transform"),
    case(mu._DEVICE_CONFIG["NLD"], "INPUT_TRANSFORM", lambda c: ((NLD_INPUTS.drop("C"),), {}), KeyError,
         id="nld-transform-missing"),
]


def table_objects(value, seen=None):
    """Every container and array reachable from the device table, the table included."""
    seen = {} if seen is None else seen
    if id(value) in seen:
        return seen
    seen[id(value)] = value
    if isinstance(value, dict):
        for k, v in value.items():
            table_objects(k, seen)
            table_objects(v, seen)
    elif isinstance(value, (list, tuple)):
        for v in value:
            table_objects(v, seen)
    return seen


def module_of(target):
    return mu if target is mu._DEVICE_CONFIG["NLD"] else target


def watched_objects(target, args, kwargs):
    module = module_of(target)
    objs = list(args) + list(kwargs.values()) + list(vars(module).values())
    if module is mu:
        objs += list(table_objects(mu._DEVICE_CONFIG).values())
    for a in list(args) + list(kwargs.values()):
        if isinstance(a, dict):
            objs += list(a.values())
    return objs


def counts(objs):
    return [sys.getrefcount(o) for o in objs]


def call_once(fn, args, kwargs, exc):
    if exc is None:
        fn(*args, **kwargs)
        return
    try:
        fn(*args, **kwargs)
    except exc:
        return
    pytest.fail(f"did not raise {exc}")


# Each save and environment record reads every installed distribution's
# metadata, and a prediction of all curves asks 21 models: fewer calls of
# those keep the run short (any drift of a count shows at once).
CALLS_OF = {"save_dump": 20, "_get_loaded_modules_info": 20, "_get_environment_info": 20,
            "predict_curves_for_inputs": 60}
# The metadata reads fill the caches of importlib.metadata for a long time,
# so those are left out of the block count; bench/memory_growth.py covers them.
METADATA = {"save_dump", "_get_loaded_modules_info", "_get_environment_info"}


@pytest.mark.parametrize("target,name,make,exc", MTDUMP_CASES + LOADER_CASES + HASH_CASES + CURVE_CASES)
def test_many_calls_leave_reference_counts_unchanged(ctx, target, name, make, exc):
    fn = target[name] if isinstance(target, dict) else getattr(target, name)
    if isinstance(exc, str):  # the module's own exception, as it is bound now (a reload replaces it)
        exc = getattr(target, exc)
    args, kwargs = make(ctx)
    calls = CALLS_OF.get(name, CALLS)
    # scikit-learn's own caches take some hundred predictions to settle.
    warm_up = 5 if name in METADATA else 100 if name == "predict_curves_for_inputs" else WARM_UP
    for _ in range(warm_up):
        call_once(fn, args, kwargs, exc)
    watched = watched_objects(target, args, kwargs)
    gc.collect()
    before = counts(watched)
    fds = open_fds()
    growth = []
    # Library caches (pandas, scikit-learn) may still be filling during the
    # first rounds, the more so on a loaded machine; a leak grows every round,
    # so up to three rounds are run until one stays below `calls`.
    for _ in range(3 if name not in METADATA else 1):
        gc.collect()
        blocks = sys.getallocatedblocks()
        for _ in range(calls):
            call_once(fn, args, kwargs, exc)
        gc.collect()
        growth.append(sys.getallocatedblocks() - blocks)
        if growth[-1] < calls and len(growth) >= 2:
            break
    after = counts(watched)
    drift = [(repr(o)[:60], b, a) for o, b, a in zip(watched, before, after) if a != b]
    assert drift == []
    assert open_fds() == fds
    assert sys.exc_info() == (None, None, None)
    # An object leaked by every call leaves at least `calls` more blocks after
    # each round.
    if name not in METADATA:
        assert min(growth) < calls


def test_save_result_holds_the_callers_path(ctx):
    path = fresh(ctx.save_path)
    gc.collect()
    before = sys.getrefcount(path)
    results = [mtdump.save_dump(ctx.obj, path) for _ in range(10)]
    assert all(r["path"] is path for r in results)
    assert sys.getrefcount(path) == before + 10
    del results
    gc.collect()
    assert sys.getrefcount(path) == before


def test_curve_results_hold_the_tables_variant_dicts():
    variants = [d for info in mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"].values() for d in info["variants"].values()]
    gc.collect()
    before = counts(variants)
    results = [mu.predict_curves_for_inputs({"PLD": PLD_FITTED}, PLD_INPUTS, "PLD") for _ in range(3)]
    for result in results:
        assert [entry["_variant_dict"] for entry in result] == variants
        assert all(entry["_variant_dict"] is d for entry, d in zip(result, variants))
    assert counts(variants) == [b + 3 for b in before]
    del results, result
    gc.collect()
    assert counts(variants) == before


def test_a_signature_asked_for_while_it_is_built_is_kept_once():
    # Building __signature__ runs Python code, which may ask for it again (or
    # another thread may): the first one stored stays, and no copy is lost.
    result = run_python("""
        import inspect, sys
        import quelm.utils.hash as h
        fn, real, inner = h.obj_to_hash, inspect.Signature, []
        class Reentrant(real):
            def __init__(self, *a, **k):
                super().__init__(*a, **k)
                if not inner:
                    inner.append(None)
                    inner[0] = fn.__signature__
        inspect.Signature = Reentrant
        outer = fn.__signature__
        inspect.Signature = real
        print(outer is inner[0], fn.__signature__ is outer, sys.getrefcount(outer))
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    # References: the cache, `outer`, `inner` and getrefcount's argument.
    assert result.stdout.split() == ["True", "True", "4"]
