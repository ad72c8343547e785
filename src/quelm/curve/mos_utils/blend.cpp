// The smoothstep blend weight and the per-submodel prediction matrix.
#include "quelm/curve/mos_utils/module.hpp"

namespace quelm::curve::mos_utils {

using namespace rt::literals;

// S_N(t) = t^(N+1) * sum over n = 0..N of C(N+n, n) * C(2N+1, N-n) * (-t)^n,
// with t = clip((x - x_min) / (x_max - x_min), 0, 1).
static py::object smoothstep(const rt::Scope& g, py::handle x, py::handle x_min, py::handle x_max, py::handle N) {
    py::object zero = py::int_(0), one = py::int_(1);

    py::object clip = rt::attr_of(g["np"_id], "clip"_id);
    py::object offset = rt::sub(x, x_min);
    py::object span = rt::sub(x_max, x_min);
    // Points outside the interval saturate at 0 or 1, which keeps the weight flat there instead of
    // following the polynomial.
    py::object t = rt::call(clip, {rt::truediv(offset, span), zero, one});

    // For N = 1 the terms are 1 * 3 and 2 * 1 * (-t), so the sum is 3 - 2t and the final product
    // 3t^2 - 2t^3, which is 0.5 at t = 0.5. Starting from an int makes the first in-place add
    // create a new object when x is an array; later adds can then reuse it without touching t.
    py::object result = zero;
    py::object orders = rt::range(zero, rt::add(N, one));
    py::object it = rt::iterate(orders);
    while (py::object n = rt::next_item(it)) {
        rt::loop_tick();
        py::object comb = g["comb"_id];
        py::object first = rt::call(comb, {rt::add(N, n), n});
        comb = g["comb"_id];
        py::object second = rt::call(comb, {rt::add(rt::mul(py::int_(2), N), one), rt::sub(N, n)});
        py::object coefficient = rt::mul(first, second);
        // A zeroth power is 1 even where t is 0, so the constant term holds over the whole range.
        py::object term = rt::mul(coefficient, rt::power(rt::negative(t), n));
        result = rt::inplace_add(result, term);
    }
    result = rt::inplace_mul(result, rt::power(t, rt::add(N, one)));
    return result;
}

const rt::FunctionDef smoothstep_def = {
    .name = "_smoothstep",
    .params = {"x", "x_min", "x_max", "N"},
    .defaults = "0, 1, 1",
    .body = rt::body_of<smoothstep>,
};

// One row per submodel: each fitted estimator of a VotingRegressor in turn
// (never the ensemble's own averaging predict), or the model itself.
static py::object predict_from_submodels(const rt::Scope& g, py::handle model, py::handle X) {
    // This test has to come first: a VotingRegressor has a predict method too, and the branch
    // below would return its average as a single row.
    if (rt::is_instance(model, g["VotingRegressor"_id])) {
        py::object array = rt::attr_of(g["np"_id], "array"_id);
        py::object estimators = rt::attr_of(model, "estimators_"_id);
        py::list per_estimator;
        py::object it = rt::iterate(estimators);
        while (py::object estimator = rt::next_item(it)) {
            rt::loop_tick();
            per_estimator.append(rt::call(rt::attr_of(estimator, "predict"_id), {X}));
        }
        // Two estimators and 101 query rows give a 2 by 101 matrix, in the order of estimators_.
        py::object all_preds = rt::call(array, {per_estimator});
        return all_preds;
    }
    if (rt::has_attr(model, "predict"_id)) {
        py::object y_pred = rt::call_method(model, "predict"_id, {X});
        // The one-element list adds the submodel axis, so a plain model yields a matrix of one row
        // and callers can reduce over axis 0 in both cases.
        py::list rows;
        rows.append(y_pred);
        return rt::call(rt::attr_of(g["np"_id], "array"_id), {rows});
    }
    rt::raise_(PyExc_ValueError, "Model must have a 'predict' method or be a VotingRegressor.");
}

const rt::FunctionDef predict_from_submodels_def = {
    .name = "_predict_from_submodels",
    .params = {"model", "X"},
    .body = rt::body_of<predict_from_submodels>,
};

}  // namespace quelm::curve::mos_utils
