"""Resident-memory growth over many calls, after a warm-up.

    python bench/memory_growth.py [--cycles 100000] [--full-cycles 500] [--predictions 2000]

Runs save/load cycles of a small encrypted, compressed object (a file in a
temporary directory, in memory under /dev/shm when there is one), each load
by both readers, and "PLD" curve predictions with small fitted scikit-learn
models, and prints how much the resident set grew after the warm-up, read
from /proc/self/statm. It fails when any of them grows by 1 MiB or more.

Each save also records the interpreter's environment and the distribution
version of every loaded top-level module, which reads installed package
metadata (some 60 ms a save). The long run therefore replaces those two
record functions in the module's namespace by ones that return a fixed
record, so that its cycles run the writer and both readers alone; a shorter
run of full saves follows.
"""
import argparse
import gc
import os
import sys
import tempfile
import time

LIMIT = 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def measure(label, step, total, warm_up):
    for _ in range(warm_up):
        step()
    gc.collect()
    before = resident()
    start = time.perf_counter()
    for _ in range(total):
        step()
    elapsed = time.perf_counter() - start
    gc.collect()
    growth = resident() - before
    print(f"{label}: {total} calls after {warm_up} to warm up, {elapsed:.1f} s, "
          f"resident {before / 2**20:.1f} MiB -> {(before + growth) / 2**20:.1f} MiB, growth {growth / 1024:.0f} KiB")
    return growth


def save_load_cycles(label, cycles, directory, fixed_records):
    from quelm.utils import mtd_loader, mtdump

    obj = {"name": "sample", "values": list(range(20)), "blob": b"\x01" * 64}
    path = os.path.join(directory, "cycle.mtd")
    key = mtdump.save_dump(obj, path, passphrase="auto")["passphrase"]

    def cycle():
        mtdump.save_dump(obj, path, passphrase=key)
        assert mtdump.load_dump(path, key) == obj
        assert mtd_loader.load_dump(path, key) == obj

    saved = mtdump._get_environment_info, mtdump._get_loaded_modules_info
    if fixed_records:
        environment, modules = saved[0](), saved[1]()
        mtdump._get_environment_info = lambda: dict(environment)
        mtdump._get_loaded_modules_info = lambda: dict(modules)
    try:
        return measure(label, cycle, cycles, warm_up=max(1, cycles // 10))
    finally:
        mtdump._get_environment_info, mtdump._get_loaded_modules_info = saved


def pld_predictions(predictions):
    import numpy as np
    import pandas as pd
    from sklearn.ensemble import VotingRegressor
    from sklearn.linear_model import LinearRegression, Ridge

    import quelm.curve.mos_utils as mu

    inputs = pd.Series({"Finger Width": 2.5, "Length": 0.35, "nf": 4.0, "Si pitch": 1.2,
                        "A": 0.7, "C": 1.9, "E": 0.45})
    rng = np.random.default_rng(7)
    models = {}
    for curve_type, info in mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"].items():
        width = len(mu._DEVICE_CONFIG["PLD"]["BASE_INPUT_COLS"]) + len(info["input_cols"]) + 1
        X = rng.uniform(0.0, 4.0, size=(40, width))
        y = X @ rng.uniform(-1.0, 1.0, width) - 8.0
        models[curve_type] = VotingRegressor([("lr", LinearRegression()), ("ridge", Ridge())]).fit(X, y)
        models[curve_type + ".linear"] = LinearRegression().fit(X, 1e-6 * (1.0 + X[:, -1]))
    models = {"PLD": models}

    def predict():
        curves = mu.predict_curves_for_inputs(models, inputs, "PLD")
        assert len(curves) == 21

    return measure("PLD predictions", predict, predictions, warm_up=max(1, predictions // 10))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=100_000)
    parser.add_argument("--full-cycles", type=int, default=500)
    parser.add_argument("--predictions", type=int, default=2_000)
    args = parser.parse_args()
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=base) as directory:
        growth = [
            save_load_cycles("save/load cycles, fixed records", args.cycles, directory, fixed_records=True),
            save_load_cycles("save/load cycles, full saves", args.full_cycles, directory, fixed_records=False),
            pld_predictions(args.predictions),
        ]
    if max(growth) >= LIMIT:
        print(f"memory: growth of {max(growth) / 1024:.0f} KiB, 1024 KiB allowed")
        sys.exit(1)
    print("memory: growth under 1 MiB")


if __name__ == "__main__":
    main()
