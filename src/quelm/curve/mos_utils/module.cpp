// quelm.curve.mos_utils, module body: imports, the smoothstep weight, the
// device configuration table and the prediction functions, in that order.
#include "quelm/curve/mos_utils/module.hpp"

namespace quelm::curve::mos_utils {

using namespace rt::literals;

void statements(const rt::Scope& g) {
    rt::run_statement<"from typing import Optional">(g);
    g.set("np"_id, rt::import_module(g, "numpy"_id, py::none()));
    g.set("pd"_id, rt::import_module(g, "pandas"_id, py::none()));
    rt::run_statement<"from scipy.special import comb">(g);
    rt::run_statement<"from sklearn.ensemble import VotingRegressor">(g);

    rt::define(g, smoothstep_def);
    g.set("_DEVICE_CONFIG"_id, build_device_config(g));
    rt::define(g, predict_from_submodels_def);
    rt::define(g, predict_single_curve_def);
    rt::define(g, predict_curves_for_inputs_def);
}

}  // namespace quelm::curve::mos_utils
