// The device configuration table of "PLD" and "NLD", and the NLD input
// transform that derives the NLD model inputs from the raw device inputs.
#include "quelm/curve/mos_utils/module.hpp"

namespace quelm::curve::mos_utils {

using namespace rt::literals;

namespace {

py::list str_list(std::initializer_list<const char*> items) {
    py::list list;
    for (const char* item : items) list.append(py::str(item));
    return list;
}

// One bias variant set: label "<name>=<value:.2f>" to the one-entry dict
// {name: value}, in the order of the values.
py::dict bias_variants(const char* name, std::initializer_list<double> values) {
    py::dict variants;
    for (double v : values) {
        rt::loop_tick();
        py::float_ value(v);
        py::object label = rt::fstring({name, "=", rt::format(value, ".2f")});
        py::dict variant_dict;
        variant_dict[py::str(name)] = value;
        variants[label] = variant_dict;
    }
    return variants;
}

enum class VariantSet { default_only, vb, vg };

py::dict variants_of(VariantSet set) {
    switch (set) {
        case VariantSet::vb: return bias_variants("Vb", {0.0, 0.82, 1.65, 2.48, 3.3});
        case VariantSet::vg: return bias_variants("Vg", {-0.5, -1.2, -1.9, -2.6, -3.3});
        default: break;
    }
    py::dict variants;
    variants["default"] = py::dict();
    return variants;
}

// A grid end as the table writes it: an int or a float literal.
struct GridEnd {
    bool integer;
    double value;
    py::object make() const { return integer ? py::object(py::int_(static_cast<long>(value))) : py::float_(value); }
};
constexpr GridEnd int_end(long v) { return {true, static_cast<double>(v)}; }
constexpr GridEnd float_end(double v) { return {false, v}; }

struct CurveRow {
    const char* curve_type;
    std::initializer_list<const char*> input_cols;
    const char* x_col;
    const char* x_label;
    VariantSet variants;
    GridEnd start, stop;
};

// The CURVE_INFO dict of one device: a curve_info dict per row, keys in table
// order; each grid is computed by np.linspace(start, stop, 101) when its dict
// receives it.
py::dict curve_infos(const rt::Scope& g, const char* y_col, const char* y_label,
                     std::initializer_list<CurveRow> rows) {
    py::dict curves;
    for (const CurveRow& c : rows) {
        py::dict info;
        info["input_cols"] = str_list(c.input_cols);
        info["x_col"] = py::str(c.x_col);
        info["y_col"] = py::str(y_col);
        info["x_label"] = py::str(c.x_label);
        info["y_label"] = py::str(y_label);
        info["x_unit"] = py::str("V");
        info["y_unit"] = py::str("log10(A)");
        info["variants"] = variants_of(c.variants);
        py::object linspace = rt::attr_of(g["np"_id], "linspace"_id);
        info["x_range"] = rt::call(linspace, {c.start.make(), c.stop.make(), py::int_(101)});
        curves[py::str(c.curve_type)] = info;
    }
    return curves;
}

py::dict prediction_params(int auto_linear_blend) {
    py::dict params;
    params["auto_linear_blend"] = py::int_(auto_linear_blend);
    return params;
}

// `d[key]`
py::object in(py::handle d, const char* key) { return rt::item_of(d, py::str(key)); }

// The NLD input transform (an anonymous function in the table). Every letter
// of a formula is its own subscription of d, read left to right, and the sums
// are formed in exactly the order written, since another order can differ in
// the last bit.
py::object nld_input_transform(const rt::Scope& g, py::handle d) {
    py::object series = rt::attr_of(g["pd"_id], "Series"_id);
    py::dict derived;
    derived["W"] = py::int_(10);
    derived["Nf"] = py::int_(2);
    derived["A"] = in(d, "A");
    derived["B"] = in(d, "B");
    // (C + D) + E
    {
        py::object c = in(d, "C"), cd = rt::add(c, in(d, "D"));
        derived["C+D+E"] = rt::add(cd, in(d, "E"));
    }
    // C / ((C + D) + E), the numerator read first
    {
        py::object numerator = in(d, "C");
        py::object c = in(d, "C"), cd = rt::add(c, in(d, "D"));
        py::object total = rt::add(cd, in(d, "E"));
        derived["C/(C+D+E)"] = rt::truediv(numerator, total);
    }
    // (C + D) / ((C + D) + E)
    {
        py::object c = in(d, "C"), numerator = rt::add(c, in(d, "D"));
        py::object c2 = in(d, "C"), cd = rt::add(c2, in(d, "D"));
        py::object total = rt::add(cd, in(d, "E"));
        derived["(C+D)/(C+D+E)"] = rt::truediv(numerator, total);
    }
    // D + E
    {
        py::object dv = in(d, "D");
        derived["S"] = rt::add(dv, in(d, "E"));
    }
    // (((((0.77 + A) + B) + C) + D) + E) + 0.1
    {
        py::object sum = rt::add(py::float_(0.77), in(d, "A"));
        sum = rt::add(sum, in(d, "B"));
        sum = rt::add(sum, in(d, "C"));
        sum = rt::add(sum, in(d, "D"));
        sum = rt::add(sum, in(d, "E"));
        derived["HP"] = rt::add(sum, py::float_(0.1));
    }
    return rt::call(series, {derived});
}

const rt::FunctionDef nld_input_transform_def = {
    .name = "<lambda>",
    .params = {"d"},
    .body = rt::body_of<nld_input_transform>,
};

}  // namespace

py::object build_device_config(const rt::Scope& g) {
    using enum VariantSet;
    py::dict pld;
    pld["BASE_INPUT_COLS"] = str_list({"Finger Width", "Length", "nf", "Si pitch", "A", "C", "E"});
    pld["CURVE_INFO"] = curve_infos(g, "Log10_Neg_Clipped_Id_curve", "log10(-Id)", {
        {"breakdown", {}, "Neg_Vd_curve", "-Vd", default_only, int_end(0), int_end(15)},
        {"id-vg-sat", {"Vb"}, "Neg_Vg_curve", "-Vg", vb, float_end(-0.1), float_end(3.65)},
        {"id-vg-lin", {"Vb"}, "Neg_Vg_curve", "-Vg", vb, float_end(-0.1), float_end(3.65)},
        {"id-vd-0", {"Vg"}, "Neg_Vd_curve", "-Vd", vg, int_end(0), float_end(3.65)},
        {"id-vd-3.3", {"Vg"}, "Neg_Vd_curve", "-Vd", vg, int_end(0), float_end(3.65)},
    });
    pld["PREDICTION_PARAMS"] = prediction_params(5);

    py::dict nld;
    nld["BASE_INPUT_COLS"] = str_list({"A", "B", "C+D+E", "C/(C+D+E)", "(C+D)/(C+D+E)", "S", "HP"});
    nld["CURVE_INFO"] = curve_infos(g, "Log10_Clipped_ID_curve", "log10(Id)", {
        {"id-vg", {}, "VG_curve", "Vg", default_only, int_end(0), int_end(6)},
        {"id-vd", {}, "VD_curve", "Vd", default_only, int_end(0), int_end(100)},
    });
    nld["INPUT_TRANSFORM"] = rt::make_function(g, nld_input_transform_def);
    nld["PREDICTION_PARAMS"] = prediction_params(3);

    py::dict config;
    config["PLD"] = pld;
    config["NLD"] = nld;
    return config;
}

}  // namespace quelm::curve::mos_utils
