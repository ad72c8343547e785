// Every requested curve of a device: one curve result entry per variant, with
// the mean and spread over the submodels as plain lists.
#include "curve/mos_utils/mos_utils.hpp"

namespace quelm::curve::mos_utils {

using namespace rt::literals;

namespace {

// np.<reduction>(matrix, axis=0).tolist()
py::object reduce_rows(const rt::Scope& g, py::handle reduction, py::handle matrix) {
    py::object f = rt::attr_of(g["np"_id], reduction);
    py::object reduced = rt::call_kw(f, {matrix}, {{"axis"_id, py::int_(0)}});
    return rt::call_method(reduced, "tolist"_id);
}

}  // namespace

py::object predict_curves_for_inputs(const rt::Scope& g, const rt::Args& a) {
    py::handle models = a[0], device_inputs = a[1], device_type = a[2], curve_types = a[3];
    py::object config = py::reinterpret_borrow<py::object>(a[4]);

    if (!rt::truthy(config)) config = rt::item_of(g["_DEVICE_CONFIG"_id], device_type);
    py::object pred_params = rt::call_method(config, "get"_id, {"PREDICTION_PARAMS"_id, py::dict()});
    py::list curve_list;

    py::object curve_types_to_predict = curve_types.is_none()
        ? rt::call_method(rt::item_of(config, "CURVE_INFO"_id), "keys"_id)
        : py::reinterpret_borrow<py::object>(curve_types);

    py::object curve_iter = iterate(curve_types_to_predict);
    while (py::object curve_type = next_item(curve_iter)) {
        rt::loop_tick();
        py::object curve_info = rt::item_of(rt::item_of(config, "CURVE_INFO"_id), curve_type);
        py::object variants = rt::item_of(curve_info, "variants"_id);
        py::object x_coords = rt::item_of(curve_info, "x_range"_id);

        py::object variant_iter = iterate(rt::call_method(variants, "items"_id));
        while (py::object item = next_item(variant_iter)) {
            rt::loop_tick();
            auto [variant_label, variant_dict] = rt::unpack<2>(item);

            py::object predict = g["_predict_single_curve"_id];
            py::object positional = py::make_tuple(models, device_inputs, device_type, curve_type, variant_dict,
                                                   x_coords, config);
            py::object y_preds_submodels = rt::call_star_kw(predict, positional, pred_params);

            py::dict entry;
            entry["curve_type"_id] = curve_type;
            entry["curve_variant"_id] = rt::ne(variant_label, "default"_id) ? variant_label : py::none();
            entry["_variant_dict"_id] = variant_dict;
            entry["x_coords"_id] = rt::call_method(x_coords, "tolist"_id);
            entry["y_coords"_id] = reduce_rows(g, "mean"_id, y_preds_submodels);
            entry["y_coords_std"_id] = reduce_rows(g, "std"_id, y_preds_submodels);
            entry["_y_coords"_id] = rt::call_method(y_preds_submodels, "tolist"_id);
            for (py::handle key : {"x_label"_id, "x_unit"_id, "y_label"_id, "y_unit"_id})
                entry[key] = rt::item_of(curve_info, key);
            curve_list.append(entry);
        }
    }
    return curve_list;
}

}  // namespace quelm::curve::mos_utils
