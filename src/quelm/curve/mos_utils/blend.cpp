// The smoothstep blend weight and the per-submodel prediction matrix.
#include "curve/mos_utils/mos_utils.hpp"

namespace quelm::curve::mos_utils {

using namespace rt::literals;

// S_N(t) = t^(N+1) * sum over n = 0..N of C(N+n, n) * C(2N+1, N-n) * (-t)^n,
// with t = clip((x - x_min) / (x_max - x_min), 0, 1).
py::object smoothstep(const rt::Scope& g, const rt::Args& a) {
    py::handle x = a[0], x_min = a[1], x_max = a[2], N = a[3];
    py::object zero = py::int_(0), one = py::int_(1);

    py::object clip = rt::attr_of(g["np"_id], "clip"_id);
    py::object offset = sub(x, x_min);
    py::object span = sub(x_max, x_min);
    py::object t = rt::call(clip, {truediv(offset, span), zero, one});

    py::object result = zero;
    py::object orders = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyRange_Type),
                                                           zero.ptr(), add(N, one).ptr(), nullptr));
    py::object it = iterate(orders);
    while (py::object n = next_item(it)) {
        rt::loop_tick();
        py::object comb = g["comb"_id];
        py::object first = rt::call(comb, {add(N, n), n});
        comb = g["comb"_id];
        py::object second = rt::call(comb, {add(mul(py::int_(2), N), one), sub(N, n)});
        py::object coefficient = mul(first, second);
        py::object term = mul(coefficient, power(negative(t), n));
        result = inplace_add(result, term);
    }
    result = inplace_mul(result, power(t, add(N, one)));
    return result;
}

// One row per submodel: each fitted estimator of a VotingRegressor in turn
// (never the ensemble's own averaging predict), or the model itself.
py::object predict_from_submodels(const rt::Scope& g, const rt::Args& a) {
    py::handle model = a[0], X = a[1];
    if (rt::is_instance(model, g["VotingRegressor"_id])) {
        py::object array = rt::attr_of(g["np"_id], "array"_id);
        py::object estimators = rt::attr_of(model, "estimators_"_id);
        py::list per_estimator;
        py::object it = iterate(estimators);
        while (py::object estimator = next_item(it)) {
            rt::loop_tick();
            per_estimator.append(rt::call(rt::attr_of(estimator, "predict"_id), {X}));
        }
        py::object all_preds = rt::call(array, {per_estimator});
        return all_preds;
    }
    if (rt::check(PyObject_HasAttrWithError(model.ptr(), "predict"_id.ptr()))) {
        py::object y_pred = rt::call_method(model, "predict"_id, {X});
        py::list rows;
        rows.append(y_pred);
        return rt::call(rt::attr_of(g["np"_id], "array"_id), {rows});
    }
    rt::fail(PyExc_ValueError, "Model must have a 'predict' method or be a VotingRegressor.");
}

}  // namespace quelm::curve::mos_utils
