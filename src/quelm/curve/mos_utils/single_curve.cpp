// One curve variant of one device: the query matrix, the main model's
// prediction matrix and the optional blend toward the linear model.
#include "quelm/curve/mos_utils/module.hpp"

namespace quelm::curve::mos_utils {

using namespace rt::literals;

namespace {

// matrix[:rows, :]
py::object first_rows(py::handle matrix, py::handle rows) {
    // The same key as matrix[None:rows, None:None], which keeps the result two-dimensional even
    // for one row.
    py::object key = py::make_tuple(rt::slice(py::none(), rows), rt::slice(py::none(), py::none()));
    return rt::item_of(matrix, key);
}

// np.tile(matrix, (int(np.ceil(target / rows)), 1))[:target, :]: the rows
// repeated in order until there are `target` of them.
py::object repeat_rows(const rt::Scope& g, py::handle matrix, py::handle rows, py::handle target) {
    py::object ceil = rt::attr_of(g["np"_id], "ceil"_id);
    // np.ceil returns a float while np.tile needs whole repeat counts, hence the conversion. With
    // 2 rows and a target of 5, 5 / 2 = 2.5 gives 3 repeats and 6 rows.
    py::object reps = rt::to_int(rt::call(ceil, {rt::truediv(target, rows)}));
    py::object tile = rt::attr_of(g["np"_id], "tile"_id);
    py::object tiled = rt::call(tile, {matrix, py::make_tuple(reps, py::int_(1))});
    // Cuts off the surplus of the last repeat: of the 6 rows in that example the first 5 remain,
    // in the order 0, 1, 0, 1, 0.
    return first_rows(tiled, target);
}

}  // namespace

static py::object predict_single_curve(const rt::Scope& g, py::handle models, py::handle device_inputs,
                                       py::handle device_type, py::handle curve_type, py::handle variant,
                                       py::handle x_coords, py::handle config_arg, py::handle pred_kwargs) {
    py::object config = rt::ref(config_arg);

    if (!rt::truthy(config)) config = rt::item_of(g["_DEVICE_CONFIG"_id], device_type);
    py::object model = rt::item_of(rt::item_of(models, device_type), curve_type);

    py::object static_inputs_for_model = rt::ref(device_inputs);
    // A transform replaces the raw inputs altogether, so its result must hold every name in
    // BASE_INPUT_COLS; without one, the raw inputs must hold them.
    if (rt::contains(config, "INPUT_TRANSFORM"_id)) {
        py::object transform = rt::item_of(config, "INPUT_TRANSFORM"_id);
        static_inputs_for_model = rt::call(transform, {device_inputs});
    }

    py::object base_cols = rt::item_of(config, "BASE_INPUT_COLS"_id);
    py::list series_to_concat;
    // Selecting with the list puts the values in the order of BASE_INPUT_COLS, whatever order the
    // inputs came in. That order becomes the column order of the query matrix.
    series_to_concat.append(rt::item_of(static_inputs_for_model, base_cols));
    // The "default" variant is an empty dict and adds no column. A bias variant follows the base
    // columns, so a "PLD" curve with Vb has 7 base values, then Vb, then x: 9 columns.
    if (rt::truthy(variant)) {
        py::object series = rt::attr_of(g["pd"_id], "Series"_id);
        series_to_concat.append(rt::call(series, {variant}));
    }
    py::object concat = rt::attr_of(g["pd"_id], "concat"_id);
    py::object input_series = rt::call(concat, {series_to_concat});

    py::object tile = rt::attr_of(g["np"_id], "tile"_id);
    // From here on the names are gone and only the position tells the model which input a column
    // is.
    py::object values = rt::attr_of(input_series, "values"_id);
    // Each point gets the same static values: 8 values and 101 points give a 101 by 8 matrix.
    py::object static_inputs_repeated =
        rt::call(tile, {values, py::make_tuple(rt::len(x_coords), py::int_(1))});
    py::object hstack = rt::attr_of(g["np"_id], "hstack"_id);
    // hstack joins matrices with equal row counts, so the flat x grid is first turned into a
    // column; it becomes the last one.
    py::object x_column = rt::call_method(x_coords, "reshape"_id, {py::int_(-1), py::int_(1)});
    py::list columns;
    columns.append(static_inputs_repeated);
    columns.append(x_column);
    py::object X_query = rt::call(hstack, {columns});

    py::object y_preds_submodels = rt::call(g["_predict_from_submodels"_id], {model, X_query});

    // This is the only key read from pred_kwargs; other keywords have no effect.
    py::object auto_linear_blend = rt::call_method(pred_kwargs, "get"_id, {"auto_linear_blend"_id, py::int_(0)});
    py::object linear_model_name = rt::fstring({curve_type, ".linear"});

    // Both a positive order and a companion entry such as "id-vg-sat.linear" are needed. Failing
    // either, the main predictions are returned unblended.
    if (rt::greater(auto_linear_blend, py::int_(0)) &&
        rt::contains(rt::item_of(models, device_type), linear_model_name)) {
        py::object linear_model = rt::item_of(rt::item_of(models, device_type), linear_model_name);
        py::object y_linear_preds_submodels = rt::call(g["_predict_from_submodels"_id], {linear_model, X_query});

        py::object log10 = rt::attr_of(g["np"_id], "log10"_id);
        py::object clip = rt::attr_of(g["np"_id], "clip"_id);
        // The companion predicts on a linear scale and may give zero or negative values, for which
        // log10 has no finite result. The floor limits them to -14 after the logarithm.
        py::object clipped = rt::call(clip, {y_linear_preds_submodels, py::float_(1e-14), py::none()});
        py::object y_linear_log_preds_submodels = rt::call(log10, {clipped});

        py::object n_log = rt::item_of(rt::attr_of(y_preds_submodels, "shape"_id), py::int_(0));
        py::object n_lin = rt::item_of(rt::attr_of(y_linear_log_preds_submodels, "shape"_id), py::int_(0));
        // The rows are paired one to one below, so the smaller matrix is repeated up to the larger
        // count. With 5 main rows and 1 linear row, that linear row is used five times and the
        // result keeps 5 rows.
        if (rt::ne(n_log, n_lin)) {
            if (rt::less(n_log, n_lin))
                y_preds_submodels = repeat_rows(g, y_preds_submodels, n_log, n_lin);
            else
                y_linear_log_preds_submodels = repeat_rows(g, y_linear_log_preds_submodels, n_lin, n_log);
        }

        // The weight of point i of n is S_N(i / (n - 1)): it follows the index,
        // not the x values.
        py::object smoothstep_fn = g["_smoothstep"_id];
        py::object linspace = rt::attr_of(g["np"_id], "linspace"_id);
        py::object grid = rt::call_kw(linspace, {py::int_(0), py::int_(1)}, {{"num"_id, rt::len(x_coords)}});
        // The order is cut to a whole number after the test against 0, so 0.5 still blends, with
        // order 0 and the plain ramp t as weight.
        py::object order = rt::to_int(auto_linear_blend);
        py::object weights = rt::call_kw(smoothstep_fn, {grid},
                                         {{"x_min"_id, py::int_(0)}, {"x_max"_id, py::int_(1)}, {"N"_id, order}});

        py::list blended_preds;
        py::object pairs = rt::zip(y_preds_submodels, y_linear_log_preds_submodels);
        py::object it = rt::iterate(pairs);
        while (py::object pair = rt::next_item(it)) {
            rt::loop_tick();
            auto [row_log, row_lin] = rt::unpack<2>(pair);
            // The weights run from 0 to 1, so the first point is purely the main prediction and
            // the last purely the linear one. At the middle of 101 points, index 50, t is 0.5 and
            // both count half.
            py::object main_part = rt::mul(row_log, rt::sub(py::int_(1), weights));
            py::object linear_part = rt::mul(row_lin, weights);
            blended_preds.append(rt::add(main_part, linear_part));
        }
        // Turns the list of rows back into a matrix of submodels by points, the same layout as the
        // unblended result.
        y_preds_submodels = rt::call(rt::attr_of(g["np"_id], "array"_id), {blended_preds});
    }
    return y_preds_submodels;
}

const rt::FunctionDef predict_single_curve_def = {
    .name = "_predict_single_curve",
    .params = {"models", "device_inputs", "device_type", "curve_type", "variant", "x_coords", "config"},
    .defaults = "None",
    .annotations = {{"models", "dict"}, {"device_inputs", "pd.Series"}, {"device_type", "str"},
                    {"curve_type", "str"}, {"variant", "dict"}, {"x_coords", "np.ndarray"},
                    {"config", "Optional[dict]"}},
    .varkw = "pred_kwargs",
    .body = rt::body_of<predict_single_curve>,
};

}  // namespace quelm::curve::mos_utils
