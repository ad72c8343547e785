// quelm.curve.mos_utils, module body: imports, the smoothstep weight, the
// device configuration table and the prediction functions, in that order.
#include "curve/mos_utils/mos_utils.hpp"

namespace quelm::curve {

using namespace rt::literals;

void mos_utils_statements(const rt::Scope& g) {
    using namespace mos_utils;
    rt::run_statement<"from typing import Optional">(g);
    g.set("np"_id, rt::import_module(g, "numpy"_id, py::none()));
    g.set("pd"_id, rt::import_module(g, "pandas"_id, py::none()));
    rt::run_statement<"from scipy.special import comb">(g);
    rt::run_statement<"from sklearn.ensemble import VotingRegressor">(g);

    rt::define(g, {.name = "_smoothstep", .params = {"x", "x_min", "x_max", "N"}, .defaults = "0, 1, 1",
                   .body = smoothstep});

    g.set("_DEVICE_CONFIG"_id, build_device_config(g));

    rt::define(g, {.name = "_predict_from_submodels", .params = {"model", "X"}, .body = predict_from_submodels});
    rt::define(g, {.name = "_predict_single_curve",
                   .params = {"models", "device_inputs", "device_type", "curve_type", "variant", "x_coords",
                              "config"},
                   .defaults = "None",
                   .annotations = {{"models", "dict"}, {"device_inputs", "pd.Series"}, {"device_type", "str"},
                                   {"curve_type", "str"}, {"variant", "dict"}, {"x_coords", "np.ndarray"},
                                   {"config", "Optional[dict]"}},
                   .varkw = "pred_kwargs",
                   .body = predict_single_curve});
    rt::define(g, {.name = "predict_curves_for_inputs",
                   .params = {"models", "device_inputs", "device_type", "curve_types", "config"},
                   .defaults = "None, None",
                   .annotations = {{"models", "dict"}, {"device_inputs", "pd.Series"}, {"device_type", "str"},
                                   {"curve_types", "list"}, {"config", "Optional[dict]"}, {"return", "list"}},
                   .body = predict_curves_for_inputs});
}

}  // namespace quelm::curve
