// Every requested curve of a device: one curve result entry per variant, with
// the mean and spread over the submodels as plain lists.
#include "quelm/curve/mos_utils/module.hpp"

namespace quelm::curve::mos_utils {

using namespace rt::literals;

namespace {

// np.<reduction>(matrix, axis=0).tolist()
py::object reduce_rows(const rt::Scope& g, py::handle reduction, py::handle matrix) {
    // The reduction arrives as a name and is looked up on np, so one helper serves both mean and
    // std. Axis 0 runs over the submodels: a matrix of 3 rows and 101 points becomes a list of 101
    // numbers, and a single finite row has a std of 0 at each point.
    py::object reduce = rt::attr_of(g["np"_id], reduction);
    py::object reduced = rt::call_kw(reduce, {matrix}, {{"axis"_id, py::int_(0)}});
    return rt::call_method(reduced, "tolist"_id);
}

}  // namespace

static py::object predict_curves_for_inputs(const rt::Scope& g, py::handle models, py::handle device_inputs,
                                            py::handle device_type, py::handle curve_types, py::handle config_arg) {
    py::object config = rt::ref(config_arg);

    // An empty config counts as absent, just like None. The resolved table is handed on below, so
    // _predict_single_curve works from the same one.
    if (!rt::truthy(config)) config = rt::item_of(g["_DEVICE_CONFIG"_id], device_type);
    // Without PREDICTION_PARAMS the call below gets no extra keywords, and the blend stays off
    // because its order defaults to 0.
    py::object pred_params = rt::call_method(config, "get"_id, {"PREDICTION_PARAMS"_id, py::dict()});
    py::list curve_list;

    // Only None selects the whole table, in its key order; an empty list selects nothing and gives
    // an empty result.
    py::object curve_types_to_predict = curve_types.is_none()
        ? rt::call_method(rt::item_of(config, "CURVE_INFO"_id), "keys"_id)
        : rt::ref(curve_types);

    py::object curve_iter = rt::iterate(curve_types_to_predict);
    while (py::object curve_type = rt::next_item(curve_iter)) {
        rt::loop_tick();
        py::object curve_info = rt::item_of(rt::item_of(config, "CURVE_INFO"_id), curve_type);
        py::object variants = rt::item_of(curve_info, "variants"_id);
        py::object x_coords = rt::item_of(curve_info, "x_range"_id);

        py::object variant_iter = rt::iterate(rt::call_method(variants, "items"_id));
        while (py::object item = rt::next_item(variant_iter)) {
            rt::loop_tick();
            auto [variant_label, variant_dict] = rt::unpack<2>(item);

            py::object predict = g["_predict_single_curve"_id];
            py::object positional = py::make_tuple(models, device_inputs, device_type, curve_type, variant_dict,
                                                   x_coords, config);
            // The prediction parameters travel as keywords and end up in pred_kwargs, so a key
            // that repeats one of the seven positional parameter names raises a TypeError.
            py::object y_preds_submodels = rt::call_star_kw(predict, positional, pred_params);

            py::dict entry;
            entry["curve_type"_id] = curve_type;
            // The label "default" marks a curve without bias variants and is reported as None; a
            // label such as "Vb=0.82" is passed on as it is.
            entry["curve_variant"_id] = rt::ne(variant_label, "default"_id) ? variant_label : py::none();
            entry["_variant_dict"_id] = variant_dict;
            entry["x_coords"_id] = rt::call_method(x_coords, "tolist"_id);
            entry["y_coords"_id] = reduce_rows(g, "mean"_id, y_preds_submodels);
            entry["y_coords_std"_id] = reduce_rows(g, "std"_id, y_preds_submodels);
            entry["_y_coords"_id] = rt::call_method(y_preds_submodels, "tolist"_id);
            // These four are copied under their own names, so a curve_info that lacks one of them
            // raises a KeyError.
            for (py::handle key : {"x_label"_id, "x_unit"_id, "y_label"_id, "y_unit"_id})
                entry[key] = rt::item_of(curve_info, key);
            curve_list.append(entry);
        }
    }
    return curve_list;
}

const rt::FunctionDef predict_curves_for_inputs_def = {
    .name = "predict_curves_for_inputs",
    .params = {"models", "device_inputs", "device_type", "curve_types", "config"},
    .defaults = "None, None",
    .annotations = {{"models", "dict"}, {"device_inputs", "pd.Series"}, {"device_type", "str"},
                    {"curve_types", "list"}, {"config", "Optional[dict]"}, {"return", "list"}},
    .body = rt::body_of<predict_curves_for_inputs>,
};

}  // namespace quelm::curve::mos_utils
