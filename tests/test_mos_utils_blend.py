"""The smoothstep blend weight and the per-submodel prediction matrix."""

import numpy as np
import pytest
from sklearn.ensemble import VotingRegressor
from sklearn.linear_model import LinearRegression

import quelm.curve.mos_utils as mu
from helpers import Stub, bits, ensemble_of, fitted_voting, ref_smoothstep

smoothstep = mu._smoothstep


@pytest.mark.parametrize("args,kwargs,expected", [
    ((0.5,), {}, 0.5),
    ((0.25,), {}, 0.15625),
    ((-3.0,), {}, 0.0),
    ((7.0,), {}, 1.0),
    ((15,), {"x_min": 10, "x_max": 20}, 0.5),
    ((0.3,), {"N": 0}, 0.3),
    ((15, 10, 20, 0), {}, 0.5),
])
def test_smoothstep_values(args, kwargs, expected):
    value = smoothstep(*args, **kwargs)
    assert type(value) is np.float64
    assert value == expected


@pytest.mark.parametrize("N,poly", [
    (0, lambda t: t),
    (1, lambda t: 3 * t**2 - 2 * t**3),
    (2, lambda t: 10 * t**3 - 15 * t**4 + 6 * t**5),
    (3, lambda t: 35 * t**4 - 84 * t**5 + 70 * t**6 - 20 * t**7),
    (5, lambda t: 462 * t**6 - 1980 * t**7 + 3465 * t**8 - 3080 * t**9 + 1386 * t**10 - 252 * t**11),
])
def test_smoothstep_polynomials(N, poly):
    t = np.linspace(0, 1, 101)
    s = smoothstep(t, N=N)
    assert s.shape == t.shape and s.dtype == np.float64
    assert np.allclose(s, poly(t), rtol=0, atol=1e-12)
    assert (s[0], s[50], s[100]) == (0.0, 0.5, 1.0)
    assert np.all(np.diff(s) >= 0)


@pytest.mark.parametrize("N", [0, 1, 2, 3, 4, 5, 8])
def test_smoothstep_evaluation_order_is_exact(N):
    x = np.linspace(-0.5, 1.5, 57)
    assert bits(smoothstep(x, -0.25, 1.25, N)) == bits(ref_smoothstep(x, -0.25, 1.25, N))


def test_smoothstep_keeps_the_shape():
    x = np.linspace(0, 1, 12).reshape(3, 4)
    assert smoothstep(x, N=3).shape == (3, 4)


def test_smoothstep_calls_comb_with_two_positionals(monkeypatch):
    calls = []
    real = mu.comb

    def spy(*args, **kw):
        calls.append((args, kw))
        return real(*args, **kw)

    monkeypatch.setattr(mu, "comb", spy)
    smoothstep(0.4, N=2)
    assert calls == [((2, 0), {}), ((5, 2), {}), ((3, 1), {}), ((5, 1), {}), ((4, 2), {}), ((5, 0), {})]


@pytest.mark.parametrize("args,exc", [
    ((0.5, 0, 1, 2.0), TypeError),          # range() needs an integer order
    ((0.5, 1, 1), ZeroDivisionError),       # Python numbers, empty ramp
    (("a",), TypeError),
])
def test_smoothstep_errors(args, exc):
    with pytest.raises(exc):
        smoothstep(*args)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_smoothstep_empty_ramp_with_arrays():
    s = smoothstep(np.array([0.0, 1.0, 2.0]), 1.0, 1.0)
    assert s[0] == 0.0 and np.isnan(s[1]) and s[2] == 1.0


# ---- _predict_from_submodels ----

X101 = np.column_stack([np.linspace(0, 1, 101), np.linspace(-1, 2, 101)])


def test_voting_regressor_gives_one_row_per_estimator():
    model = fitted_voting(2, seed=3)
    out = mu._predict_from_submodels(model, X101)
    assert out.shape == (3, 101)
    for row, est in zip(out, model.estimators_):
        assert bits(row) == bits(est.predict(X101))


def test_ensemble_predict_is_never_called():
    class NoAverage(VotingRegressor):
        def predict(self, X):
            raise AssertionError("ensemble predict called")

    stubs = [Stub(lambda X, k=k: X[:, 0] + k) for k in range(3)]
    model = NoAverage([("a", LinearRegression())])
    model.estimators_ = stubs
    out = mu._predict_from_submodels(model, X101)
    assert out.tolist() == [(X101[:, 0] + k).tolist() for k in range(3)]
    assert all(s.calls == [X101] and s.calls[0] is X101 for s in stubs)


def test_plain_model_gives_one_row():
    stub = Stub()
    out = mu._predict_from_submodels(stub, X101)
    assert out.shape == (1, 101) and stub.calls[0] is X101
    assert out[0].tolist() == X101[:, -1].tolist()


@pytest.mark.parametrize("model", [None, {}, {"predict": 1}, 3.0])
def test_model_without_predict(model):
    with pytest.raises(ValueError, match=r"^Model must have a 'predict' method or be a VotingRegressor\.$"):
        mu._predict_from_submodels(model, X101)


def test_unfitted_voting_regressor_raises_attribute_error():
    with pytest.raises(AttributeError, match="estimators_"):
        mu._predict_from_submodels(VotingRegressor([("lr", LinearRegression())]), X101)


def test_failing_estimator_ends_the_call():
    def boom(X):
        raise RuntimeError("estimator 2 failed")

    first = Stub()
    with pytest.raises(RuntimeError, match="estimator 2 failed"):
        mu._predict_from_submodels(ensemble_of(first, Stub(boom), Stub()), X101)
    assert len(first.calls) == 1


def test_hasattr_errors_other_than_attribute_error_pass_through():
    class Odd:
        @property
        def predict(self):
            raise KeyError("odd")

    with pytest.raises(KeyError):
        mu._predict_from_submodels(Odd(), X101)


def test_voting_regressor_binding_is_read_at_each_call(monkeypatch):
    ens = ensemble_of(Stub(), Stub())
    monkeypatch.setattr(mu, "VotingRegressor", type(None))
    # No longer recognised as an ensemble: its own averaging predict gives one row.
    assert mu._predict_from_submodels(ens, X101).shape == (1, 101)
    monkeypatch.undo()
    assert mu._predict_from_submodels(ens, X101).shape == (2, 101)
