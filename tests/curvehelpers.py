"""Shared helpers of the curve prediction tests: stub models, fitted
scikit-learn models and a plain NumPy reference of the prediction formulas."""

import numpy as np
import pandas as pd
from scipy.special import comb
from sklearn.ensemble import VotingRegressor
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.tree import DecisionTreeRegressor

PLD_INPUTS = pd.Series({
    "Finger Width": 2.5, "Length": 0.35, "nf": 4.0, "Si pitch": 1.2,
    "A": 0.7, "C": 1.9, "E": 0.45, "unused": 99.0,
})
NLD_INPUTS = pd.Series({"A": 1.0, "B": 2.0, "C": 3.0, "D": 4.0, "E": 5.0})


class Stub:
    """A model whose predict records every X and returns fn(X)."""

    def __init__(self, fn=lambda X: X[:, -1].copy()):
        self.fn = fn
        self.calls = []

    def predict(self, X):
        self.calls.append(X)
        return self.fn(X)


def const_stub(value):
    return Stub(lambda X: np.full(X.shape[0], float(value)))


def ensemble_of(*estimators):
    """A VotingRegressor whose fitted submodels are the given objects."""
    ens = VotingRegressor([(f"m{i}", LinearRegression()) for i in range(len(estimators))])
    ens.estimators_ = list(estimators)
    return ens


def fitted_voting(n_features, seed, kinds=("lr", "ridge", "tree")):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 4.0, size=(60, n_features))
    y = X @ rng.uniform(-1.0, 1.0, n_features) - 8.0 + 0.1 * rng.standard_normal(60)
    makers = {
        "lr": lambda: LinearRegression(),
        "ridge": lambda: Ridge(alpha=0.5),
        "tree": lambda: DecisionTreeRegressor(max_depth=4, random_state=seed),
    }
    return VotingRegressor([(k, makers[k]()) for k in kinds]).fit(X, y)


def fitted_linear(n_features, seed):
    """A current predictor: mostly small positive values, negative in places."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 4.0, size=(60, n_features))
    y = 1e-6 * (X @ rng.uniform(-0.2, 1.0, n_features))
    return LinearRegression().fit(X, y)


# ---- Reference of the prediction formulas, in plain NumPy. ----

def ref_smoothstep(x, x_min=0, x_max=1, N=1):
    t = np.clip((x - x_min) / (x_max - x_min), 0, 1)
    result = 0
    for n in range(0, N + 1):
        result += comb(N + n, n) * comb(2 * N + 1, N - n) * (-t) ** n
    result *= t ** (N + 1)
    return result


def ref_query(static_values, variant, x):
    row = list(static_values) + list(variant.values())
    return np.hstack([np.tile(np.array(row, dtype=float), (len(x), 1)), x.reshape(-1, 1)])


def ref_rows(model, X):
    if isinstance(model, VotingRegressor):
        return np.array([est.predict(X) for est in model.estimators_])
    return np.array([model.predict(X)])


def ref_curve(main, linear, X, blend):
    """Prediction matrix of one curve variant by the documented formulas."""
    y = ref_rows(main, X)
    if linear is None or not blend > 0:
        return y
    lin = np.log10(np.clip(ref_rows(linear, X), 1e-14, None))
    n_log, n_lin = y.shape[0], lin.shape[0]
    if n_log < n_lin:
        y = np.tile(y, (int(np.ceil(n_lin / n_log)), 1))[:n_lin, :]
    elif n_log > n_lin:
        lin = np.tile(lin, (int(np.ceil(n_log / n_lin)), 1))[:n_log, :]
    w = ref_smoothstep(np.linspace(0, 1, num=X.shape[0]), x_min=0, x_max=1, N=int(blend))
    return np.array([a * (1 - w) + b * w for a, b in zip(y, lin)])


def bits(values):
    """Float values as their exact bit patterns, for last-bit comparisons."""
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()
