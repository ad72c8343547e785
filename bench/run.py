"""Benchmark of quelm against its floor.

Each operation of the package is timed beside its floor (bench/floors.py): the
library calls the operation makes, in the same order and with the same
arguments, written out directly in Python. The two run in the same process,
interleaved (package, floor, package, floor, ...), and the medians are
compared. Peak memory is measured in a fresh child process per figure, which
runs that one operation once.

    python bench/run.py            # full run
    python bench/run.py --quick    # fewer runs, for a quick look
"""

import argparse
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
# bench/ for payloads and floors; tests/ for helpers.py, shared with the tests.
for directory in (HERE, os.path.join(os.path.dirname(HERE), "tests")):
    if directory not in sys.path:
        sys.path.insert(0, directory)

import payloads  # noqa: E402
from helpers import KEY  # noqa: E402
from payloads import FORMS, LARGE, MIB, PAYLOADS  # noqa: E402

PY = sys.executable


# ---------------------------------------------------------------- operations

def operations():
    """name -> (package callable, floor callable), each taking the same
    arguments."""
    import floors
    import quelm.curve.mos_utils as mos
    import quelm.utils.hash as qhash
    import quelm.utils.mtdump as mtdump

    def pkg_save(obj, path, form):
        compression, encrypted = FORMS[form]
        return mtdump.save_dump(obj, path, compression=compression, passphrase=KEY if encrypted else None)

    def floor_save(obj, path, form):
        compression, encrypted = FORMS[form]
        return floors.save_dump(obj, path, compression=compression, passphrase=KEY if encrypted else None)

    def pkg_load(path, form):
        return mtdump.load_dump(path, passphrase=KEY if FORMS[form][1] else None)

    def floor_load(path, form):
        return floors.load_dump(path, passphrase=KEY if FORMS[form][1] else None)

    def pkg_predict(models, inputs, device_type):
        return mos.predict_curves_for_inputs(models, inputs, device_type)

    def floor_predict(models, inputs, device_type):
        return floors.predict_curves_for_inputs(models, inputs, device_type, mos._DEVICE_CONFIG[device_type])

    return {
        "save_dump": (pkg_save, floor_save),
        "load_dump": (pkg_load, floor_load),
        "obj_to_hash": (qhash.obj_to_hash, floors.obj_to_hash),
        "predict": (pkg_predict, floor_predict),
        "env_record": (mtdump._get_environment_info, floors.environment_record),
        "modules_record": (mtdump._get_loaded_modules_info, floors.loaded_modules_record),
    }


def dump_path(workdir, payload, form):
    return os.path.join(workdir, f"dump-{payload}-{form}.mtd")


def device_models(device_type):
    import quelm.curve.mos_utils as mos

    return payloads.curve_models(device_type, mos._DEVICE_CONFIG[device_type])


# ---------------------------------------------------------------- timing

def interleaved(a, b, runs, inner=1):
    """Median seconds per call of a and b, timed alternately after one warm-up
    call of each; the garbage collector is off while a sample runs."""
    a()
    b()
    ta, tb = [], []
    for _ in range(runs):
        for fn, out in ((a, ta), (b, tb)):
            gc.collect()
            gc.disable()
            t0 = time.perf_counter()
            for _ in range(inner):
                fn()
            out.append((time.perf_counter() - t0) / inner)
            gc.enable()
    return statistics.median(ta), statistics.median(tb)


def calibrate(fn, target=0.02):
    """Calls per sample so that a sample takes about `target` seconds."""
    fn()
    t0 = time.perf_counter()
    fn()
    one = time.perf_counter() - t0
    return max(1, min(2000, int(target / max(one, 1e-7))))


def timed_pair(pkg, floor, runs, small):
    inner = calibrate(pkg) if small else 1
    return interleaved(pkg, floor, runs, inner)


# ---------------------------------------------------------------- memory

def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def _reset_peak():
    """Resets the peak resident size to the current one; False where the
    kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def child_memory(op, payload, form, impl, workdir):
    """Runs one operation once and prints its peak resident growth in bytes."""
    import resource

    ops = operations()
    pkg, floor = ops[op]
    fn = pkg if impl == "package" else floor
    out = os.path.join(workdir, f"out-{os.getpid()}.mtd")

    if op == "predict":
        models, inputs = device_models(payload)
        call = lambda: fn(models, inputs, payload)  # noqa: E731
        warm = [lambda: pkg(models, inputs, payload), lambda: floor(models, inputs, payload)]
    else:
        obj = payloads.make(payload, workdir) if op != "load_dump" else None
        small = payloads.SMALL
        if op == "save_dump":
            call = lambda: fn(obj, out, form)  # noqa: E731
            warm = [lambda: pkg(small, out, form), lambda: floor(small, out, form)]
        elif op == "load_dump":
            path = dump_path(workdir, payload, form)
            call = lambda: fn(path, form)  # noqa: E731
            small_path = dump_path(workdir, "small", form)
            warm = [lambda: pkg(small_path, form), lambda: floor(small_path, form)]
        else:
            call = lambda: fn(obj)  # noqa: E731
            warm = [lambda: pkg(small), lambda: floor(small)]
    # The same warm-up in every child: both variants once on a small input,
    # so lazily loaded modules and caches are in place before the baseline.
    for w in warm:
        w()
    gc.collect()
    if _reset_peak():
        base = _status_kib("VmRSS")
        result = call()
        peak = _status_kib("VmHWM")
    else:
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = call()
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del result
    if os.path.exists(out):
        os.remove(out)
    print(json.dumps({"peak_bytes": max(0, peak - base) * 1024}))


def measure_memory(jobs, workdir, workers):
    def one(job):
        op, payload, form, impl = job
        r = subprocess.run([PY, os.path.abspath(__file__), "--child-memory", op, payload, form, impl, workdir],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"memory child {job} failed:\n{r.stderr}")
        return job, json.loads(r.stdout.strip().splitlines()[-1])["peak_bytes"]

    with ThreadPoolExecutor(max_workers=workers) as pool:
        return dict(pool.map(one, jobs))


# ---------------------------------------------------------------- import time

UTILS_DEPS = (
    "import base64, datetime, hashlib, importlib, json, os, pickle, struct, sys, io, importlib.metadata\n"
    "from urllib.request import urlopen, Request\n"
    "from pathlib import Path\n"
    "from typing import Any, Dict, Literal, Optional, Union\n"
    "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
    "from cryptography.hazmat.primitives import padding\n"
    "from cryptography.hazmat.backends import default_backend\n"
    "import zstandard, dill\n"
)
MOS_DEPS = (
    "from typing import Optional\n"
    "import numpy, pandas\n"
    "from scipy.special import comb\n"
    "from sklearn.ensemble import VotingRegressor\n"
)
IMPORTS = [
    ("quelm", "import quelm", "pass"),
    ("quelm.utils", "import quelm.utils", UTILS_DEPS),
    ("quelm.curve.mos_utils", "import quelm.curve.mos_utils", MOS_DEPS),
]


def _wall(code):
    t0 = time.perf_counter()
    subprocess.run([PY, "-c", code], check=True)
    return time.perf_counter() - t0


def _quelm_self_us(code):
    """The summed self time of the package's own modules, as -X importtime
    reports it (their statements, without the imports they make)."""
    r = subprocess.run([PY, "-X", "importtime", "-c", code], capture_output=True, text=True, check=True)
    total = 0
    for line in r.stderr.splitlines():
        parts = [p.strip() for p in line.split(":", 1)[-1].split("|")]
        if len(parts) == 3 and parts[2].strip().startswith("quelm"):
            total += int(parts[0])
    return total


def measure_imports(runs):
    rows = []
    for name, code, deps in IMPORTS:
        n = runs * (3 if name == "quelm" else 1)
        ta, tb = interleaved(lambda: _wall(code), lambda: _wall(deps), n)
        own = statistics.median(_quelm_self_us(code) for _ in range(max(5, runs)))
        rows.append((name, ta, tb, own))
    return rows


# ---------------------------------------------------------------- main

def fmt_time(s):
    if s >= 1:
        return f"{s:.3f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.1f} us"


def fmt_mem(b):
    if b is None:
        return "-"
    return f"{b / MIB:.1f} MiB" if b >= 0.1 * MIB else f"{b / 1024:.0f} KiB"


def check_floors(ops, workdir):
    """The floors compute what the package computes."""
    import numpy as np

    pkg_save, floor_save = ops["save_dump"]
    pkg_load, floor_load = ops["load_dump"]
    for form in FORMS:
        a = pkg_save(payloads.SMALL, os.path.join(workdir, "a.mtd"), form)
        b = floor_save(payloads.SMALL, os.path.join(workdir, "b.mtd"), form)
        assert a["checksum"] == b["checksum"] and a.keys() == b.keys(), form
        assert pkg_load(os.path.join(workdir, "b.mtd"), form) == payloads.SMALL
        assert floor_load(os.path.join(workdir, "a.mtd"), form) == payloads.SMALL
    assert ops["obj_to_hash"][0](payloads.SMALL) == ops["obj_to_hash"][1](payloads.SMALL)
    for device_type in ("PLD", "NLD"):
        models, inputs = device_models(device_type)
        a = ops["predict"][0](models, inputs, device_type)
        b = ops["predict"][1](models, inputs, device_type)
        assert len(a) == len(b) and all(
            x.keys() == y.keys() and np.array_equal(x["_y_coords"], y["_y_coords"]) for x, y in zip(a, b))
    for name in ("a.mtd", "b.mtd"):
        os.remove(os.path.join(workdir, name))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="5 runs for large payloads, fewer import runs")
    ap.add_argument("--runs", type=int, default=None, help="interleaved runs per large-payload figure (default 7)")
    ap.add_argument("--dir", default=None, help="where dumps are written (default: a directory in /dev/shm)")
    ap.add_argument("--no-memory", action="store_true", help="skip the peak memory children")
    ap.add_argument("--only", choices=("dumps", "hash", "curves", "imports"), action="append",
                    help="run only these sections")
    ap.add_argument("--child-memory", nargs=5, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child_memory:
        child_memory(*args.child_memory)
        return

    runs = args.runs or (5 if args.quick else 7)
    runs = max(runs, 5)
    small_runs = 15
    sections = set(args.only or ("dumps", "hash", "curves", "imports"))
    base = args.dir or ("/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None)
    workdir = tempfile.mkdtemp(prefix="quelm-bench-", dir=base)
    started = time.perf_counter()
    try:
        print(f"# quelm benchmark: python {sys.version.split()[0]}, {os.cpu_count()} CPUs, "
              f"dumps in {workdir} ({'tmpfs' if workdir.startswith('/dev/shm') else 'disk'}), "
              f"{runs} interleaved runs per large-payload figure, {small_runs} per small one")
        ops = operations()
        payloads.build_forest(workdir)
        check_floors(ops, workdir)

        rows = []      # (op, payload, form, pkg_s, floor_s)
        mem_jobs = []  # (op, payload, form, impl)
        if "dumps" in sections:
            pkg_save, floor_save = ops["save_dump"]
            pkg_load, floor_load = ops["load_dump"]
            out = os.path.join(workdir, "out.mtd")
            for payload in PAYLOADS:
                obj = payloads.make(payload, workdir)
                small = payload == "small"
                for form in FORMS:
                    pkg_save(obj, dump_path(workdir, payload, form), form)
                    t = timed_pair(lambda: pkg_save(obj, out, form), lambda: floor_save(obj, out, form),
                                   small_runs if small else runs, small)
                    rows.append(("save_dump", payload, form) + t)
                    path = dump_path(workdir, payload, form)
                    t = timed_pair(lambda: pkg_load(path, form), lambda: floor_load(path, form),
                                   small_runs if small else runs, small)
                    rows.append(("load_dump", payload, form) + t)
                    mem_jobs += [(op, payload, form, impl) for op in ("save_dump", "load_dump")
                                 for impl in ("package", "floor")]
                del obj
                gc.collect()
            os.remove(out)

        if "hash" in sections:
            pkg_hash, floor_hash = ops["obj_to_hash"]
            for payload in PAYLOADS:
                obj = payloads.make(payload, workdir)
                small = payload == "small"
                t = timed_pair(lambda: pkg_hash(obj), lambda: floor_hash(obj), small_runs if small else runs, small)
                rows.append(("obj_to_hash", payload, "-") + t)
                mem_jobs += [("obj_to_hash", payload, "-", impl) for impl in ("package", "floor")]
                del obj
                gc.collect()

        if "curves" in sections:
            pkg_predict, floor_predict = ops["predict"]
            for device_type in ("PLD", "NLD"):
                models, inputs = device_models(device_type)
                t = timed_pair(lambda: pkg_predict(models, inputs, device_type),
                               lambda: floor_predict(models, inputs, device_type), small_runs, True)
                rows.append(("predict_curves_for_inputs", device_type, "-") + t)
                mem_jobs += [("predict", device_type, "-", impl) for impl in ("package", "floor")]

        breakdown = None
        if "dumps" in sections:
            breakdown = small_save_breakdown(ops, workdir, small_runs)

        imports = measure_imports(7 if args.quick else 11) if "imports" in sections else []

        memory = {}
        if mem_jobs and not args.no_memory:
            workers = max(1, min(4, (os.cpu_count() or 2) // 2))
            memory = measure_memory(mem_jobs, workdir, workers)

        report(rows, memory, breakdown, imports)
        print(f"\n(total {time.perf_counter() - started:.0f} s)")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def small_save_breakdown(ops, workdir, runs):
    """Where the time of a small save_dump goes: the two environment records,
    and everything else (both sides with the same stand-ins for the records)."""
    import floors
    import quelm.utils.mtdump as mtdump

    env = ops["env_record"]
    mods = ops["modules_record"]
    t_env = timed_pair(env[0], env[1], runs, True)
    t_mods = timed_pair(mods[0], mods[1], runs, True)

    env_record, modules_record = mtdump._get_environment_info(), mtdump._get_loaded_modules_info()
    stand_in_env = lambda: env_record  # noqa: E731
    stand_in_mods = lambda: modules_record  # noqa: E731
    saved = mtdump._get_environment_info, mtdump._get_loaded_modules_info
    out = os.path.join(workdir, "out.mtd")
    rest = {}
    try:
        mtdump._get_environment_info, mtdump._get_loaded_modules_info = stand_in_env, stand_in_mods
        for form in FORMS:
            compression, encrypted = FORMS[form]
            key = KEY if encrypted else None
            rest[form] = timed_pair(
                lambda: mtdump.save_dump(payloads.SMALL, out, compression=compression, passphrase=key),
                lambda: floors.save_dump(payloads.SMALL, out, compression=compression, passphrase=key,
                                         environment=stand_in_env, modules=stand_in_mods),
                runs, True)
    finally:
        mtdump._get_environment_info, mtdump._get_loaded_modules_info = saved
        if os.path.exists(out):
            os.remove(out)
    return t_env, t_mods, rest, len(modules_record)


def report(rows, memory, breakdown, imports):
    print("\n## Operations (median time per call; peak = resident growth during one call)\n")
    print("| operation | payload | form | package | floor | ratio | package peak | floor peak |")
    print("|---|---|---|---:|---:|---:|---:|---:|")
    op_key = {"predict_curves_for_inputs": "predict"}
    for op, payload, form, tp, tf in rows:
        mp = memory.get((op_key.get(op, op), payload, form, "package"))
        mf = memory.get((op_key.get(op, op), payload, form, "floor"))
        print(f"| {op} | {payload} | {form} | {fmt_time(tp)} | {fmt_time(tf)} | {tp / tf:.3f} "
              f"| {fmt_mem(mp)} | {fmt_mem(mf)} |")

    if breakdown:
        (te_p, te_f), (tm_p, tm_f), rest, n_mods = breakdown
        print("\n## Small save_dump: where the time goes\n")
        print("| part | package | floor | ratio |")
        print("|---|---:|---:|---:|")
        print(f"| environment record (6 probes) | {fmt_time(te_p)} | {fmt_time(te_f)} | {te_p / te_f:.3f} |")
        print(f"| loaded-modules record ({n_mods} distributions) | {fmt_time(tm_p)} | {fmt_time(tm_f)} "
              f"| {tm_p / tm_f:.3f} |")
        for form, (tp, tf) in rest.items():
            print(f"| everything else, {form} | {fmt_time(tp)} | {fmt_time(tf)} | {tp / tf:.3f} |")

    if imports:
        print("\n## Import time (fresh interpreter per run, median wall time of `python -c ...`)\n")
        print("| import | with quelm | dependencies alone | difference | quelm's own modules (-X importtime self) |")
        print("|---|---:|---:|---:|---:|")
        for name, ta, tb, own in imports:
            deps = "`pass`" if name == "quelm" else "its imports"
            print(f"| `import {name}` | {fmt_time(ta)} | {fmt_time(tb)} ({deps}) | {(ta - tb) * 1e3:+.2f} ms "
                  f"| {own / 1e3:.2f} ms |")


if __name__ == "__main__":
    main()
