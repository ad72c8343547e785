"""Module frame of quelm.curve.mos_utils: imports, the device table, the NLD
input transform and the function objects."""

import inspect
import typing

import numpy as np
import pandas as pd
import pytest

import quelm.curve.mos_utils as mu
from helpers import run_python

CONFIG = mu._DEVICE_CONFIG
PLD_CURVES = ["breakdown", "id-vg-sat", "id-vg-lin", "id-vd-0", "id-vd-3.3"]
NLD_CURVES = ["id-vg", "id-vd"]
INFO_KEYS = ["input_cols", "x_col", "y_col", "x_label", "y_label", "x_unit", "y_unit", "variants", "x_range"]
VB = ["Vb=0.00", "Vb=0.82", "Vb=1.65", "Vb=2.48", "Vb=3.30"]
VG = ["Vg=-0.50", "Vg=-1.20", "Vg=-1.90", "Vg=-2.60", "Vg=-3.30"]


def test_module_names_in_binding_order():
    import scipy.special
    import sklearn.ensemble

    names = [n for n in vars(mu) if not n.startswith("__")]
    assert names == ["Optional", "np", "pd", "comb", "VotingRegressor", "_smoothstep", "_DEVICE_CONFIG",
                     "_predict_from_submodels", "_predict_single_curve", "predict_curves_for_inputs"]
    assert mu.Optional is typing.Optional and mu.np is np and mu.pd is pd
    assert mu.comb is scipy.special.comb and mu.VotingRegressor is sklearn.ensemble.VotingRegressor
    assert mu.__doc__ is None and not hasattr(mu, "__all__")
    assert mu.__package__ == "quelm.curve"


def test_entries_and_curve_types_in_order():
    assert list(CONFIG) == ["PLD", "NLD"]
    assert list(CONFIG["PLD"]) == ["BASE_INPUT_COLS", "CURVE_INFO", "PREDICTION_PARAMS"]
    assert list(CONFIG["NLD"]) == ["BASE_INPUT_COLS", "CURVE_INFO", "INPUT_TRANSFORM", "PREDICTION_PARAMS"]
    assert CONFIG["PLD"]["BASE_INPUT_COLS"] == ["Finger Width", "Length", "nf", "Si pitch", "A", "C", "E"]
    assert CONFIG["NLD"]["BASE_INPUT_COLS"] == ["A", "B", "C+D+E", "C/(C+D+E)", "(C+D)/(C+D+E)", "S", "HP"]
    assert list(CONFIG["PLD"]["CURVE_INFO"]) == PLD_CURVES
    assert list(CONFIG["NLD"]["CURVE_INFO"]) == NLD_CURVES
    for dev, n in (("PLD", 5), ("NLD", 3)):
        params = CONFIG[dev]["PREDICTION_PARAMS"]
        assert params == {"auto_linear_blend": n} and type(params["auto_linear_blend"]) is int


@pytest.mark.parametrize("dev,curve,cols,x_col,x_label,variants", [
    ("PLD", "breakdown", [], "Neg_Vd_curve", "-Vd", ["default"]),
    ("PLD", "id-vg-sat", ["Vb"], "Neg_Vg_curve", "-Vg", VB),
    ("PLD", "id-vg-lin", ["Vb"], "Neg_Vg_curve", "-Vg", VB),
    ("PLD", "id-vd-0", ["Vg"], "Neg_Vd_curve", "-Vd", VG),
    ("PLD", "id-vd-3.3", ["Vg"], "Neg_Vd_curve", "-Vd", VG),
    ("NLD", "id-vg", [], "VG_curve", "Vg", ["default"]),
    ("NLD", "id-vd", [], "VD_curve", "Vd", ["default"]),
])
def test_curve_info(dev, curve, cols, x_col, x_label, variants):
    info = CONFIG[dev]["CURVE_INFO"][curve]
    assert list(info) == INFO_KEYS
    y_col, y_label = (("Log10_Neg_Clipped_Id_curve", "log10(-Id)") if dev == "PLD"
                      else ("Log10_Clipped_ID_curve", "log10(Id)"))
    assert (info["input_cols"], info["x_col"], info["y_col"], info["x_label"], info["y_label"],
            info["x_unit"], info["y_unit"]) == (cols, x_col, y_col, x_label, y_label, "V", "log10(A)")
    assert list(info["variants"]) == variants


@pytest.mark.parametrize("dev,curve,start,stop", [
    ("PLD", "breakdown", 0, 15), ("PLD", "id-vg-sat", -0.1, 3.65), ("PLD", "id-vg-lin", -0.1, 3.65),
    ("PLD", "id-vd-0", 0, 3.65), ("PLD", "id-vd-3.3", 0, 3.65), ("NLD", "id-vg", 0, 6), ("NLD", "id-vd", 0, 100),
])
def test_grids(dev, curve, start, stop):
    x = CONFIG[dev]["CURVE_INFO"][curve]["x_range"]
    assert type(x) is np.ndarray and x.dtype == np.float64 and x.shape == (101,)
    assert x[0] == start and x[-1] == stop
    assert np.array_equal(x, np.linspace(start, stop, 101))


def test_vd_grid_midpoint():
    assert CONFIG["NLD"]["CURVE_INFO"]["id-vd"]["x_range"][50] == 50.0


@pytest.mark.slow
def test_linspace_calls_at_import():
    # The seven grids are made by np.linspace, in table order, with the ends as
    # written (ints stay ints) and the int 101.
    r = run_python("""
        import numpy as np
        import pandas, scipy.special, sklearn.ensemble  # their own grids are not counted
        calls = []
        real = np.linspace
        def spy(*args, **kw):
            calls.append((args, kw))
            return real(*args, **kw)
        np.linspace = spy
        import quelm.curve.mos_utils as mu
        print([(tuple((type(a).__name__, a) for a in args), kw) for args, kw in calls])
    """)
    assert r.returncode == 0, r.stderr
    ends = [(0, 15), (-0.1, 3.65), (-0.1, 3.65), (0, 3.65), (0, 3.65), (0, 6), (0, 100)]
    expected = [(((type(a).__name__, a), (type(b).__name__, b), ("int", 101)), {}) for a, b in ends]
    assert r.stdout.strip() == repr(expected)


@pytest.mark.parametrize("dev,curve,prefix,values", [
    ("PLD", "id-vg-sat", "Vb", [0.0, 0.82, 1.65, 2.48, 3.3]),
    ("PLD", "id-vg-lin", "Vb", [0.0, 0.82, 1.65, 2.48, 3.3]),
    ("PLD", "id-vd-0", "Vg", [-0.5, -1.2, -1.9, -2.6, -3.3]),
    ("PLD", "id-vd-3.3", "Vg", [-0.5, -1.2, -1.9, -2.6, -3.3]),
])
def test_bias_variants(dev, curve, prefix, values):
    variants = CONFIG[dev]["CURVE_INFO"][curve]["variants"]
    assert list(variants) == [f"{prefix}={v:.2f}" for v in values]
    for v, d in zip(values, variants.values()):
        assert d == {prefix: v} and type(d[prefix]) is float


def test_default_variant_sets():
    for dev, curve in (("PLD", "breakdown"), ("NLD", "id-vg"), ("NLD", "id-vd")):
        assert CONFIG[dev]["CURVE_INFO"][curve]["variants"] == {"default": {}}


def _mutables(obj):
    if isinstance(obj, dict):
        yield obj
        for v in obj.values():
            yield from _mutables(v)
    elif isinstance(obj, (list, np.ndarray)):
        yield obj


def test_every_mutable_of_the_table_is_its_own_object():
    found = list(_mutables(CONFIG))
    # 1 outer + 2 entries + 2 base lists + 2 CURVE_INFO + 2 params + 7 curves x (info, cols, variants, x_range)
    # + 23 variant dicts (PLD 1 + 4 x 5, NLD 2)
    assert len(found) == 1 + 2 + 2 + 2 + 2 + 7 * 4 + 23
    assert len({id(o) for o in found}) == len(found)


def test_equal_grids_do_not_share_storage():
    sat = CONFIG["PLD"]["CURVE_INFO"]["id-vg-sat"]["x_range"]
    lin = CONFIG["PLD"]["CURVE_INFO"]["id-vg-lin"]["x_range"]
    assert not np.shares_memory(sat, lin)
    saved = lin[3]
    lin[3] = 1234.0
    try:
        assert sat[3] == saved
    finally:
        lin[3] = saved


# ---- NLD input transform ----

TRANSFORM = CONFIG["NLD"]["INPUT_TRANSFORM"]


def test_transform_is_anonymous():
    assert TRANSFORM.__name__ == TRANSFORM.__qualname__ == "<lambda>"
    assert list(inspect.signature(TRANSFORM).parameters) == ["d"]
    assert TRANSFORM not in vars(mu).values()


def test_transform_worked_example():
    out = TRANSFORM(pd.Series({"A": 1.0, "B": 2.0, "C": 3.0, "D": 4.0, "E": 5.0}))
    assert isinstance(out, pd.Series)
    assert list(out.index) == ["W", "Nf", "A", "B", "C+D+E", "C/(C+D+E)", "(C+D)/(C+D+E)", "S", "HP"]
    assert out.tolist() == [10, 2, 1.0, 2.0, 12.0, 0.25, 0.5833333333333334, 9.0, 15.87]
    assert out["HP"] == 15.87  # not 15.870000000000001 (0.77 + 0.1 added first)


def test_transform_matches_the_python_formulas_bit_for_bit():
    rng = np.random.default_rng(7)
    for _ in range(200):
        A, B, C, D, E = rng.uniform(0.01, 50.0, 5)
        out = TRANSFORM({"A": A, "B": B, "C": C, "D": D, "E": E})
        expected = [10, 2, A, B, (C + D) + E, C / ((C + D) + E), (C + D) / ((C + D) + E), D + E,
                    (((((0.77 + A) + B) + C) + D) + E) + 0.1]
        assert out.tolist() == expected


def test_transform_reads_letters_in_order():
    class Counting(dict):
        reads = []

        def __getitem__(self, k):
            self.reads.append(k)
            return dict.__getitem__(self, k)

    d = Counting(A=1.0, B=2.0, C=3.0, D=4.0, E=5.0)
    TRANSFORM(d)
    assert "".join(d.reads) == "AB" "CDE" "CCDE" "CDCDE" "DE" "ABCDE"


@pytest.mark.parametrize("inputs,exc,match", [
    ({"B": 1.0, "D": 1.0, "E": 1.0}, KeyError, "'A'"),
    ({"A": 1, "B": 1, "C": 0, "D": 0, "E": 0}, ZeroDivisionError, "division by zero"),
    ({"A": 1.0, "B": 1.0, "C": "x", "D": 1.0, "E": 1.0}, TypeError, "can only concatenate str"),
])
def test_transform_errors(inputs, exc, match):
    with pytest.raises(exc, match=match):
        TRANSFORM(inputs)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_transform_zero_sum_with_numpy_scalars_gives_nan():
    out = TRANSFORM(pd.Series({"A": 1.0, "B": 1.0, "C": 0.0, "D": 0.0, "E": 0.0}))
    assert np.isnan(out["C/(C+D+E)"])


def test_globals_are_read_at_each_call(monkeypatch):
    monkeypatch.delattr(mu, "pd")
    with pytest.raises(NameError, match="name 'pd' is not defined"):
        TRANSFORM({})  # before d is read
    monkeypatch.setattr(mu, "pd", pd, raising=False)
    monkeypatch.delattr(mu, "comb")
    with pytest.raises(NameError, match="name 'comb' is not defined"):
        mu._smoothstep(0.5)


# ---- Function objects ----

@pytest.mark.parametrize("fn,params,defaults,annotations", [
    ("_smoothstep", ["x", "x_min", "x_max", "N"], (0, 1, 1), {}),
    ("_predict_from_submodels", ["model", "X"], None, {}),
    ("_predict_single_curve",
     ["models", "device_inputs", "device_type", "curve_type", "variant", "x_coords", "config", "pred_kwargs"],
     (None,),
     {"models": dict, "device_inputs": pd.Series, "device_type": str, "curve_type": str, "variant": dict,
      "x_coords": np.ndarray, "config": typing.Optional[dict]}),
    ("predict_curves_for_inputs", ["models", "device_inputs", "device_type", "curve_types", "config"],
     (None, None),
     {"models": dict, "device_inputs": pd.Series, "device_type": str, "curve_types": list,
      "config": typing.Optional[dict], "return": list}),
])
def test_function_objects(fn, params, defaults, annotations):
    f = getattr(mu, fn)
    assert f.__name__ == f.__qualname__ == fn and f.__doc__ is None
    sig = inspect.signature(f)
    assert list(sig.parameters) == params
    kinds = [p.kind for p in sig.parameters.values()]
    expected_kinds = [inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(params)
    if fn == "_predict_single_curve":
        expected_kinds[-1] = inspect.Parameter.VAR_KEYWORD
    assert kinds == expected_kinds
    assert f.__defaults__ == defaults
    if defaults:
        assert all(type(d) is type(e) for d, e in zip(f.__defaults__, defaults))
    assert f.__annotations__ == annotations
    assert list(f.__annotations__) == list(annotations)


@pytest.mark.slow
def test_missing_dependency_fails_the_import():
    r = run_python("""
        import sys
        sys.modules["scipy"] = None
        try:
            import quelm.curve.mos_utils
        except ModuleNotFoundError as e:
            print("MNF", e.name)
        print("quelm.curve.mos_utils" in sys.modules, "quelm.curve" in sys.modules)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["MNF", "scipy.special", "False", "True"] or \
        r.stdout.split() == ["MNF", "scipy", "False", "True"]


@pytest.mark.slow
def test_curve_package_alone_loads_no_dependencies():
    r = run_python("""
        import sys
        import quelm.curve
        print(sorted(m for m in ("numpy", "pandas", "scipy", "sklearn", "quelm.curve.mos_utils")
                     if m in sys.modules))
        print(sorted(n for n in vars(quelm.curve) if not n.startswith("__")))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["[]", "[]"]
