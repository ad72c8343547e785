"""Benchmark payloads and models, built the same way in every process."""

import os
import pickle

import numpy as np

MIB = 1 << 20

SMALL = {
    "string": "hello world",
    "integer": 42,
    "float": 3.14159,
    "list": [1, 2, 3, "a", "b", "c"],
    "dict": {"nested_key": "nested_value"},
    "bytes": b"some binary data",
    "none": None,
}

PAYLOADS = ("small", "random", "pattern", "forest")
LARGE = ("random", "pattern", "forest")
# payload form: (compression, encrypted)
FORMS = {"plain": (None, False), "zstd": ("zstd", False), "enc": (None, True), "zstd+enc": ("zstd", True)}


def forest_path(workdir):
    return os.path.join(workdir, "forest.pkl")


def build_forest(workdir):
    """A fitted random forest regressor, pickled once into the work directory."""
    from sklearn.ensemble import RandomForestRegressor

    rng = np.random.default_rng(0)
    X = rng.random((20000, 8))
    y = X @ rng.random(8) + 0.1 * rng.standard_normal(20000)
    forest = RandomForestRegressor(n_estimators=14, random_state=0, n_jobs=2).fit(X, y)
    with open(forest_path(workdir), "wb") as f:
        pickle.dump(forest, f, protocol=5)


def make(name, workdir):
    if name == "small":
        return SMALL
    if name == "random":  # 64 MiB of float64 noise: incompressible
        return np.random.default_rng(1).random(8 * MIB)
    if name == "pattern":  # 64 MiB of a repeating ramp: highly compressible
        return np.tile(np.arange(1024, dtype=np.float64), 8 * 1024)
    if name == "forest":
        with open(forest_path(workdir), "rb") as f:
            return pickle.load(f)
    raise KeyError(name)


# ---- curve models ----

PLD_INPUTS = {"Finger Width": 2.5, "Length": 0.35, "nf": 4.0, "Si pitch": 1.2, "A": 0.7, "C": 1.9, "E": 0.45}
NLD_INPUTS = {"A": 1.0, "B": 2.0, "C": 3.0, "D": 4.0, "E": 5.0}


def _voting(n_features, seed):
    from sklearn.ensemble import VotingRegressor
    from sklearn.linear_model import ElasticNet, LinearRegression, Ridge
    from sklearn.tree import DecisionTreeRegressor, ExtraTreeRegressor

    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 4.0, size=(200, n_features))
    y = X @ rng.uniform(-1.0, 1.0, n_features) - 8.0 + 0.1 * rng.standard_normal(200)
    return VotingRegressor([
        ("lr", LinearRegression()),
        ("ridge", Ridge(alpha=0.5)),
        ("enet", ElasticNet(alpha=0.01)),
        ("tree", DecisionTreeRegressor(max_depth=6, random_state=seed)),
        ("extra", ExtraTreeRegressor(max_depth=6, random_state=seed)),
    ]).fit(X, y)


def _linear(n_features, seed):
    from sklearn.linear_model import LinearRegression

    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 4.0, size=(200, n_features))
    y = 1e-6 * (X @ rng.uniform(-0.2, 1.0, n_features))
    return LinearRegression().fit(X, y)


def curve_models(device_type, config):
    """Main and ".linear" models for every curve type of a device; the query
    matrix has the 7 static inputs, one column per variant input, then x."""
    import pandas as pd

    models = {}
    for i, (curve_type, info) in enumerate(config["CURVE_INFO"].items()):
        variant = next(iter(info["variants"].values()))
        n_features = len(config["BASE_INPUT_COLS"]) + len(variant) + 1
        models[curve_type] = _voting(n_features, seed=10 + i)
        models[curve_type + ".linear"] = _linear(n_features, seed=100 + i)
    inputs = pd.Series(PLD_INPUTS if device_type == "PLD" else NLD_INPUTS)
    return {device_type: models}, inputs
