"""Single-curve prediction (query matrix, blend toward the linear model) and
the assembly of all curves of a device."""

import types

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import VotingRegressor
from sklearn.linear_model import Ridge

import quelm.curve.mos_utils as mu
from helpers import (NLD_INPUTS, PLD_INPUTS, SIZE_IDS, SIZES, Sized, Stub, bits, const_stub, ensemble_of,
                     fitted_linear, fitted_voting, ref_curve, ref_query)

CONFIG = mu._DEVICE_CONFIG
PLD_BASE = ["Finger Width", "Length", "nf", "Si pitch", "A", "C", "E"]
SAT = CONFIG["PLD"]["CURVE_INFO"]["id-vg-sat"]
X_SAT = SAT["x_range"]
VB082 = SAT["variants"]["Vb=0.82"]


def single(models, variant=VB082, device="PLD", curve="id-vg-sat", x=X_SAT, inputs=PLD_INPUTS, **kw):
    return mu._predict_single_curve(models, inputs, device, curve, variant, x, **kw)


def nld_static(d):
    A, B, C, D, E = (d[k] for k in "ABCDE")
    return [A, B, (C + D) + E, C / ((C + D) + E), (C + D) / ((C + D) + E), D + E,
            (((((0.77 + A) + B) + C) + D) + E) + 0.1]


# ---- Query matrix ----

@pytest.mark.parametrize("device,curve,variant,static", [
    ("PLD", "breakdown", {}, PLD_INPUTS[PLD_BASE].tolist()),
    ("PLD", "id-vg-sat", {"Vb": 0.82}, PLD_INPUTS[PLD_BASE].tolist()),
    ("PLD", "id-vd-0", {"Vg": -1.9}, PLD_INPUTS[PLD_BASE].tolist()),
    ("NLD", "id-vg", {}, nld_static(NLD_INPUTS)),
    ("NLD", "id-vd", {}, nld_static(NLD_INPUTS)),
])
def test_query_matrix_layout(device, curve, variant, static):
    x = CONFIG[device]["CURVE_INFO"][curve]["x_range"]
    inputs = PLD_INPUTS if device == "PLD" else NLD_INPUTS
    stub = Stub()
    out = single({device: {curve: stub}}, variant, device, curve, x, inputs)
    (X,) = stub.calls
    assert X.dtype == np.float64 and X.shape == (101, len(static) + len(variant) + 1)
    assert X.tolist() == [static + list(variant.values()) + [xi] for xi in x.tolist()]
    assert out.tolist() == [x.tolist()]


def test_variant_values_come_in_dict_order():
    stub = Stub()
    single({"PLD": {"id-vg-sat": stub}}, {"q": 2.0, "p": 1.0}, x=np.array([0.5, 0.25]))
    assert stub.calls[0][:, 7:].tolist() == [[2.0, 1.0, 0.5], [2.0, 1.0, 0.25]]


def test_true_config_is_used_unchanged():
    config = {"BASE_INPUT_COLS": ["nf", "A"], "CURVE_INFO": {}}
    stub = Stub()
    single({"XYZ": {"c": stub}}, {}, "XYZ", "c", np.array([1.0, 2.0]), config=config)
    assert stub.calls[0].tolist() == [[4.0, 0.7, 1.0], [4.0, 0.7, 2.0]]


def test_config_transform_is_applied():
    config = {"BASE_INPUT_COLS": ["twice"], "CURVE_INFO": {},
              "INPUT_TRANSFORM": lambda d: d.rename({"nf": "twice"}) * 2}
    stub = Stub()
    single({"XYZ": {"c": stub}}, {}, "XYZ", "c", np.array([1.0]), config=config)
    assert stub.calls[0].tolist() == [[8.0, 1.0]]


@pytest.mark.parametrize("config", [None, {}, False])
def test_false_config_falls_back_to_the_table(config):
    stub = Stub()
    single({"PLD": {"id-vg-sat": stub}}, config=config)
    assert stub.calls[0].shape == (101, 9)


@pytest.mark.parametrize("call,exc", [
    (lambda: single({}, device="XYZ"), KeyError),                                   # unknown device type
    (lambda: single({"PLD": {}}), KeyError),                                        # no main model
    (lambda: single({"PLD": {"id-vg-sat": Stub()}}, inputs=PLD_INPUTS.drop("nf")), KeyError),
    (lambda: single({"PLD": {"id-vg-sat": Stub()}}, x=X_SAT.tolist()), AttributeError),
    (lambda: single({"PLD": {"id-vg-sat": Stub(), "id-vg-sat.linear": Stub()}}, auto_linear_blend=None),
     TypeError),
    (lambda: single({"PLD": {"id-vg-sat": Stub(), "id-vg-sat.linear": Stub()}}, auto_linear_blend="5"),
     TypeError),
])
def test_single_curve_errors(call, exc):
    with pytest.raises(exc):
        call()


# ---- Blend ----

@pytest.mark.parametrize("kw,with_linear", [
    ({}, True), ({"auto_linear_blend": 0}, True), ({"auto_linear_blend": -2}, True),
    ({"auto_linear_blend": 5}, False), ({"unrelated": 1}, True),
])
def test_no_blend(kw, with_linear):
    main, linear = Stub(lambda X: X[:, -1] * 2.0), const_stub(1e-3)
    models = {"PLD": {"id-vg-sat": main}}
    if with_linear:
        models["PLD"]["id-vg-sat.linear"] = linear
    out = single(models, **kw)
    assert out.tolist() == [(X_SAT * 2.0).tolist()]
    assert linear.calls == []


def test_linear_model_is_looked_up_only_for_a_blend():
    class Counting(dict):
        def __init__(self, *a):
            super().__init__(*a)
            self.lookups = 0

        def __getitem__(self, k):
            self.lookups += 1
            return super().__getitem__(k)

    inner = {"id-vg-sat": const_stub(-6.0), "id-vg-sat.linear": const_stub(1e-4)}
    models = Counting({"PLD": inner})
    single(models, auto_linear_blend=0)
    assert models.lookups == 1
    models.lookups = 0
    single(models, auto_linear_blend=5)
    assert models.lookups == 3


def test_blend_endpoints_and_midpoint():
    main, linear = const_stub(-6.0), const_stub(1e-4)
    out = single({"PLD": {"id-vg-sat": main, "id-vg-sat.linear": linear}}, auto_linear_blend=5)
    assert out.shape == (1, 101)
    assert (out[0, 0], out[0, 50], out[0, 100]) == (-6.0, -5.0, -4.0)
    assert linear.calls[0] is main.calls[0]  # the same query matrix object


@pytest.mark.parametrize("blend,order", [(0.5, 0), (2.7, 2), (5, 5), (3.0, 3)])
def test_blend_order_is_int_of_the_setting(blend, order):
    main = Stub(lambda X: -5.0 - X[:, -1])
    linear = Stub(lambda X: 1e-6 * (1.0 + X[:, -1]))
    out = single({"PLD": {"id-vg-sat": main, "id-vg-sat.linear": linear}}, auto_linear_blend=blend)
    X = main.calls[0]
    assert bits(out) == bits(ref_curve(main, linear, X, blend))
    if order == 0:  # weights rise linearly with the point index
        w = np.linspace(0, 1, 101)
        assert bits(out[0]) == bits((-5.0 - X_SAT) * (1 - w) + np.log10(1e-6 * (1.0 + X_SAT)) * w)


@pytest.mark.parametrize("value", [0.0, -3.0, 1e-20, 1e-14])
def test_tiny_linear_predictions_enter_as_minus_14(value):
    out = single({"PLD": {"id-vg-sat": const_stub(-6.0), "id-vg-sat.linear": const_stub(value)}},
                 auto_linear_blend=5)
    assert out[0, -1] == -14.0


@pytest.mark.parametrize("n_main,n_lin,main_order,lin_order", [
    (1, 3, [0, 0, 0], [0, 1, 2]),
    (3, 2, [0, 1, 2], [0, 1, 0]),
    (2, 5, [0, 1, 0, 1, 0], [0, 1, 2, 3, 4]),
    (2, 2, [0, 1], [0, 1]),
])
def test_rows_are_repeated_to_the_larger_count(n_main, n_lin, main_order, lin_order):
    mains = [const_stub(-(k + 5.0)) for k in range(n_main)]
    lins = [const_stub(10.0 ** -(k + 1)) for k in range(n_lin)]
    main = mains[0] if n_main == 1 else ensemble_of(*mains)
    linear = lins[0] if n_lin == 1 else ensemble_of(*lins)
    out = single({"PLD": {"id-vg-sat": main, "id-vg-sat.linear": linear}}, auto_linear_blend=5)
    assert out[:, 0].tolist() == [-(k + 5.0) for k in main_order]     # weight 0: main rows
    assert out[:, -1].tolist() == [-(k + 1.0) for k in lin_order]      # weight 1: linear rows


def test_globals_of_the_blend_are_read_at_each_call(monkeypatch):
    seen = []
    real = mu._smoothstep

    def spy(*args, **kw):
        seen.append((len(args), kw))
        return real(*args, **kw)

    monkeypatch.setattr(mu, "_smoothstep", spy)
    single({"PLD": {"id-vg-sat": const_stub(-6.0), "id-vg-sat.linear": const_stub(1e-4)}}, auto_linear_blend=2.9)
    assert seen == [(1, {"x_min": 0, "x_max": 1, "N": 2})]
    assert all(type(v) is int for v in seen[0][1].values())


# ---- Sizes past 2**31 and 2**32: len(x_coords) into np.tile and np.linspace ----

@pytest.mark.parametrize("n", SIZES, ids=SIZE_IDS)
def test_single_curve_passes_whole_len(monkeypatch, n):
    seen = {}

    def tile(values, reps):
        seen.setdefault("tile", reps)
        return np.zeros((1, np.size(values)))

    def linspace(start, stop, num):
        seen["linspace"] = num
        return np.array([0.0, 1.0])

    class NpSpy:
        def __getattr__(self, name):
            return getattr(np, name)

    spy_np = NpSpy()
    spy_np.tile, spy_np.linspace = tile, linspace
    monkeypatch.setattr(mu, "np", spy_np)
    monkeypatch.setattr(mu, "_predict_from_submodels", lambda model, X: np.ones((1, 2)))

    class XCoords(Sized):
        def reshape(self, *shape):
            return np.zeros((1, 1))

    x = XCoords(n)
    models = {"PLD": {"c": object(), "c.linear": object()}}
    config = {"BASE_INPUT_COLS": ["a"]}
    mu._predict_single_curve(models, pd.Series({"a": 1.0}), "PLD", "c", {}, x, config, auto_linear_blend=1)
    assert seen == {"tile": (len(x), 1), "linspace": len(x)}


# ---- Assembly ----

def stub_models(device, **extra):
    models = {c: Stub() for c in CONFIG[device]["CURVE_INFO"]}
    models.update(extra)
    return {device: models}


PLD_ORDER = ([("breakdown", None)] + [(c, f"Vb={v}") for c in ("id-vg-sat", "id-vg-lin")
                                      for v in ("0.00", "0.82", "1.65", "2.48", "3.30")]
             + [(c, f"Vg={v}") for c in ("id-vd-0", "id-vd-3.3")
                for v in ("-0.50", "-1.20", "-1.90", "-2.60", "-3.30")])
ENTRY_KEYS = ["curve_type", "curve_variant", "_variant_dict", "x_coords", "y_coords", "y_coords_std",
              "_y_coords", "x_label", "x_unit", "y_label", "y_unit"]


@pytest.mark.parametrize("device,inputs,order", [
    ("PLD", PLD_INPUTS, PLD_ORDER),
    ("NLD", NLD_INPUTS, [("id-vg", None), ("id-vd", None)]),
])
def test_all_curves_of_a_device(device, inputs, order):
    out = mu.predict_curves_for_inputs(stub_models(device), inputs, device)
    assert [(e["curve_type"], e["curve_variant"]) for e in out] == order
    for e in out:
        info = CONFIG[device]["CURVE_INFO"][e["curve_type"]]
        label = e["curve_variant"] or "default"
        assert list(e) == ENTRY_KEYS
        assert e["_variant_dict"] is info["variants"][label]
        assert type(e["x_coords"]) is list and e["x_coords"] == info["x_range"].tolist()
        assert e["y_coords"] == e["x_coords"] and e["y_coords_std"] == [0.0] * 101
        assert e["_y_coords"] == [e["x_coords"]]
        for k in ("x_label", "x_unit", "y_label", "y_unit"):
            assert e[k] is info[k]


def test_results_are_fresh_lists():
    a = mu.predict_curves_for_inputs(stub_models("NLD"), NLD_INPUTS, "NLD")
    b = mu.predict_curves_for_inputs(stub_models("NLD"), NLD_INPUTS, "NLD")
    assert a[0]["x_coords"] is not b[0]["x_coords"] and a[0]["_y_coords"] is not b[0]["_y_coords"]
    assert a[0]["_variant_dict"] is b[0]["_variant_dict"]


def test_assembly_passes_seven_positionals_and_the_params(monkeypatch):
    calls = []

    def recorder(*args, **kw):
        calls.append((args, kw))
        return np.zeros((2, len(args[5])))

    monkeypatch.setattr(mu, "_predict_single_curve", recorder)
    models = {"NLD": {}}
    out = mu.predict_curves_for_inputs(models, NLD_INPUTS, "NLD")
    entry = CONFIG["NLD"]
    assert len(calls) == 2
    for (args, kw), curve in zip(calls, ("id-vg", "id-vd")):
        info = entry["CURVE_INFO"][curve]
        assert len(args) == 7 and kw == {"auto_linear_blend": 3}
        expected = (models, NLD_INPUTS, "NLD", curve, info["variants"]["default"], info["x_range"], entry)
        assert args[2:4] == ("NLD", curve)
        assert all(a is b for a, b in zip(args[:2] + args[4:], expected[:2] + expected[4:]))
    assert out[0]["y_coords_std"] == [0.0] * 101


@pytest.mark.parametrize("curve_types,expected", [
    ([], []),
    (["id-vd", "id-vd"], [("id-vd", None), ("id-vd", None)]),
    (iter(["id-vd", "id-vg"]), [("id-vd", None), ("id-vg", None)]),
])
def test_curve_types(curve_types, expected):
    models = stub_models("NLD")
    out = mu.predict_curves_for_inputs(models, NLD_INPUTS, "NLD", curve_types)
    assert [(e["curve_type"], e["curve_variant"]) for e in out] == expected
    if not expected:
        assert all(m.calls == [] for m in models["NLD"].values())


@pytest.mark.parametrize("call,exc,match", [
    (lambda: mu.predict_curves_for_inputs({}, NLD_INPUTS, "XYZ", []), KeyError, "XYZ"),
    (lambda: mu.predict_curves_for_inputs(stub_models("NLD"), NLD_INPUTS, "NLD", "id-vg"), KeyError, "'i'"),
    (lambda: mu.predict_curves_for_inputs({}, NLD_INPUTS, "NLD", [], config=[1]), AttributeError, "get"),
    (lambda: mu.predict_curves_for_inputs(stub_models("NLD"), NLD_INPUTS, "NLD", ["nope"]), KeyError, "nope"),
])
def test_assembly_errors(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


def caller_config(**extra):
    return {"BASE_INPUT_COLS": ["nf", "A"],
            "CURVE_INFO": {"c": {"x_label": "X", "x_unit": "V", "y_label": "Y", "y_unit": "A",
                                 "variants": {"default": {}, "k=1": {"k": 1.0}},
                                 "x_range": np.array([0.0, 0.5, 1.0])}},
            **extra}


def test_caller_config_without_prediction_params_does_not_blend():
    linear = const_stub(1e-3)
    config = caller_config()
    out = mu.predict_curves_for_inputs({"XYZ": {"c": Stub(), "c.linear": linear}}, PLD_INPUTS, "XYZ",
                                       config=config)
    assert [e["curve_variant"] for e in out] == [None, "k=1"]
    assert out[1]["_variant_dict"] is config["CURVE_INFO"]["c"]["variants"]["k=1"]
    assert linear.calls == [] and out[0]["y_coords"] == [0.0, 0.5, 1.0]


def test_caller_config_with_prediction_params_blends():
    config = caller_config(PREDICTION_PARAMS={"auto_linear_blend": 1})
    out = mu.predict_curves_for_inputs({"XYZ": {"c": const_stub(-6.0), "c.linear": const_stub(1e-4)}},
                                       PLD_INPUTS, "XYZ", config=config)
    assert out[0]["y_coords"] == [-6.0, -5.0, -4.0]


def test_population_std_over_five_submodels():
    rows = [const_stub(v) for v in (1.0, 2.0, 4.0, 8.0, 16.0)]
    out = mu.predict_curves_for_inputs({"XYZ": {"c": ensemble_of(*rows)}}, PLD_INPUTS, "XYZ", config=caller_config())
    matrix = np.array([[v] * 3 for v in (1.0, 2.0, 4.0, 8.0, 16.0)])
    assert len(out[0]["_y_coords"]) == 5
    assert out[0]["y_coords"] == np.mean(matrix, axis=0).tolist()
    assert out[0]["y_coords_std"] == np.std(matrix, axis=0, ddof=0).tolist()
    assert out[0]["y_coords_std"] != np.std(matrix, axis=0, ddof=1).tolist()


class KeysRaises:
    @property
    def keys(self):
        raise AttributeError("inside keys")


@pytest.mark.parametrize("params,type_name", [(7, "int"), (None, "NoneType"), ([("a", 1)], "list"),
                                              (KeysRaises(), "KeysRaises")])
def test_prediction_params_that_are_not_a_mapping(params, type_name):
    config = caller_config(PREDICTION_PARAMS=params)
    with pytest.raises(TypeError) as info:
        mu.predict_curves_for_inputs({"XYZ": {"c": Stub()}}, PLD_INPUTS, "XYZ", config=config)
    assert str(info.value) == ("quelm.curve.mos_utils._predict_single_curve() argument after ** "
                               f"must be a mapping, not {type_name}")


def test_prediction_params_as_a_read_only_mapping():
    config = caller_config(PREDICTION_PARAMS=types.MappingProxyType({"auto_linear_blend": 1}))
    out = mu.predict_curves_for_inputs({"XYZ": {"c": const_stub(-6.0), "c.linear": const_stub(1e-4)}},
                                       PLD_INPUTS, "XYZ", config=config)
    assert out[0]["y_coords"] == [-6.0, -5.0, -4.0]


def test_prediction_params_naming_a_positional_parameter():
    config = caller_config(PREDICTION_PARAMS={"models": 1})
    with pytest.raises(TypeError, match=r"^_predict_single_curve\(\) got multiple values for argument 'models'$"):
        mu.predict_curves_for_inputs({"XYZ": {"c": Stub()}}, PLD_INPUTS, "XYZ", config=config)


def test_failure_midway_returns_nothing():
    def boom(X):
        raise RuntimeError("late failure")

    models = stub_models("NLD")
    models["NLD"]["id-vd"] = Stub(boom)
    with pytest.raises(RuntimeError, match="late failure"):
        mu.predict_curves_for_inputs(models, NLD_INPUTS, "NLD")


# ---- End to end with fitted scikit-learn models ----

def fitted_linear_ensemble(n_features, seed, alphas):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 4.0, size=(60, n_features))
    y = 1e-6 * (X @ rng.uniform(0.0, 1.0, n_features)) + 1e-7
    return VotingRegressor([(f"r{i}", Ridge(alpha=a)) for i, a in enumerate(alphas)]).fit(X, y)


@pytest.fixture(scope="module")
def pld_models():
    models = {}
    for seed, curve in enumerate(CONFIG["PLD"]["CURVE_INFO"]):
        width = 8 if curve == "breakdown" else 9
        models[curve] = fitted_voting(width, seed, ("lr", "ridge", "tree"))
    models["breakdown.linear"] = fitted_linear(8, 11)                             # 3 main rows vs 1
    models["id-vg-sat.linear"] = fitted_linear_ensemble(9, 12, (0.1, 1, 3, 10, 30))  # 3 vs 5
    models["id-vd-0.linear"] = fitted_linear_ensemble(9, 13, (0.5, 5.0))          # 3 vs 2
    return {"PLD": models}


def test_end_to_end_pld_matches_the_formulas_bit_for_bit(pld_models):
    out = mu.predict_curves_for_inputs(pld_models, PLD_INPUTS, "PLD")
    assert [(e["curve_type"], e["curve_variant"]) for e in out] == PLD_ORDER
    models = pld_models["PLD"]
    static = PLD_INPUTS[PLD_BASE].tolist()
    blended = 0
    for e in out:
        curve = e["curve_type"]
        x = CONFIG["PLD"]["CURVE_INFO"][curve]["x_range"]
        X = ref_query(static, e["_variant_dict"], x)
        main, linear = models[curve], models.get(curve + ".linear")
        y = ref_curve(main, linear, X, 5)
        assert bits(e["y_coords"]) == bits(np.mean(y, axis=0))
        assert bits(e["y_coords_std"]) == bits(np.std(y, axis=0))
        assert bits(e["_y_coords"]) == bits(y)
        if linear is not None:
            blended += 1
            assert not np.array_equal(y, ref_curve(main, None, X, 5)[: y.shape[0]])
    assert blended == 11
    assert [len(e["_y_coords"]) for e in out] == [3] + [5] * 5 + [3] * 5 + [3] * 5 + [3] * 5


def test_end_to_end_nld_with_a_linear_regression(pld_models):
    models = {"NLD": {"id-vg": fitted_voting(8, 21), "id-vd": fitted_voting(8, 22, ("lr", "tree")),
                      "id-vg.linear": fitted_linear(8, 23)}}
    out = mu.predict_curves_for_inputs(models, NLD_INPUTS, "NLD")
    for e in out:
        x = CONFIG["NLD"]["CURVE_INFO"][e["curve_type"]]["x_range"]
        X = ref_query(nld_static(NLD_INPUTS), {}, x)
        y = ref_curve(models["NLD"][e["curve_type"]], models["NLD"].get(e["curve_type"] + ".linear"), X, 3)
        assert bits(e["y_coords"]) == bits(np.mean(y, axis=0))
        assert bits(e["y_coords_std"]) == bits(np.std(y, axis=0))
