// The device configuration table of "PLD" and "NLD", and the NLD input
// transform that derives the NLD model inputs from the raw device inputs.
#include "curve/mos_utils/mos_utils.hpp"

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
    py::str spec(".2f");
    for (double v : values) {
        rt::loop_tick();
        py::float_ value(v);
        py::str digits = py::reinterpret_steal<py::str>(rt::check(PyObject_Format(value.ptr(), spec.ptr())));
        py::object label = steal(PyUnicode_FromFormat("%s=%U", name, digits.ptr()));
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

struct CurveSpec {
    std::initializer_list<const char*> input_cols;
    const char* x_col;
    const char* y_col;
    const char* x_label;
    const char* y_label;
    const char* x_unit;
    const char* y_unit;
    VariantSet variants;
};

// One curve_info dict, its keys in table order; the grid is computed by
// np.linspace(start, stop, 101) when the dict receives it.
py::dict curve_info(const rt::Scope& g, const CurveSpec& c, py::handle start, py::handle stop) {
    py::dict info;
    info["input_cols"] = str_list(c.input_cols);
    info["x_col"] = py::str(c.x_col);
    info["y_col"] = py::str(c.y_col);
    info["x_label"] = py::str(c.x_label);
    info["y_label"] = py::str(c.y_label);
    info["x_unit"] = py::str(c.x_unit);
    info["y_unit"] = py::str(c.y_unit);
    info["variants"] = variants_of(c.variants);
    py::object linspace = rt::attr_of(g["np"_id], "linspace"_id);
    info["x_range"] = rt::call(linspace, {start, stop, py::int_(101)});
    return info;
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
py::object nld_input_transform(const rt::Scope& g, const rt::Args& a) {
    py::handle d = a[0];
    py::object series = rt::attr_of(g["pd"_id], "Series"_id);
    py::dict derived;
    derived["W"] = py::int_(10);
    derived["Nf"] = py::int_(2);
    derived["A"] = in(d, "A");
    derived["B"] = in(d, "B");
    // (C + D) + E
    {
        py::object c = in(d, "C"), cd = add(c, in(d, "D"));
        derived["C+D+E"] = add(cd, in(d, "E"));
    }
    // C / ((C + D) + E), the numerator read first
    {
        py::object numerator = in(d, "C");
        py::object c = in(d, "C"), cd = add(c, in(d, "D"));
        py::object total = add(cd, in(d, "E"));
        derived["C/(C+D+E)"] = truediv(numerator, total);
    }
    // (C + D) / ((C + D) + E)
    {
        py::object c = in(d, "C"), numerator = add(c, in(d, "D"));
        py::object c2 = in(d, "C"), cd = add(c2, in(d, "D"));
        py::object total = add(cd, in(d, "E"));
        derived["(C+D)/(C+D+E)"] = truediv(numerator, total);
    }
    // D + E
    {
        py::object dv = in(d, "D");
        derived["S"] = add(dv, in(d, "E"));
    }
    // (((((0.77 + A) + B) + C) + D) + E) + 0.1
    {
        py::object sum = add(py::float_(0.77), in(d, "A"));
        sum = add(sum, in(d, "B"));
        sum = add(sum, in(d, "C"));
        sum = add(sum, in(d, "D"));
        sum = add(sum, in(d, "E"));
        derived["HP"] = add(sum, py::float_(0.1));
    }
    return rt::call(series, {derived});
}

}  // namespace

py::object build_device_config(const rt::Scope& g) {
    const char* pld_y = "Log10_Neg_Clipped_Id_curve";
    const char* nld_y = "Log10_Clipped_ID_curve";
    py::object zero = py::int_(0);
    py::object low_gate = py::float_(-0.1);
    py::object top = py::float_(3.65);

    py::dict pld;
    pld["BASE_INPUT_COLS"] = str_list({"Finger Width", "Length", "nf", "Si pitch", "A", "C", "E"});
    {
        py::dict curves;
        curves["breakdown"] = curve_info(
            g, {{}, "Neg_Vd_curve", pld_y, "-Vd", "log10(-Id)", "V", "log10(A)", VariantSet::default_only},
            zero, py::int_(15));
        curves["id-vg-sat"] = curve_info(
            g, {{"Vb"}, "Neg_Vg_curve", pld_y, "-Vg", "log10(-Id)", "V", "log10(A)", VariantSet::vb},
            low_gate, top);
        curves["id-vg-lin"] = curve_info(
            g, {{"Vb"}, "Neg_Vg_curve", pld_y, "-Vg", "log10(-Id)", "V", "log10(A)", VariantSet::vb},
            low_gate, top);
        curves["id-vd-0"] = curve_info(
            g, {{"Vg"}, "Neg_Vd_curve", pld_y, "-Vd", "log10(-Id)", "V", "log10(A)", VariantSet::vg},
            zero, top);
        curves["id-vd-3.3"] = curve_info(
            g, {{"Vg"}, "Neg_Vd_curve", pld_y, "-Vd", "log10(-Id)", "V", "log10(A)", VariantSet::vg},
            zero, top);
        pld["CURVE_INFO"] = curves;
    }
    pld["PREDICTION_PARAMS"] = prediction_params(5);

    py::dict nld;
    nld["BASE_INPUT_COLS"] = str_list({"A", "B", "C+D+E", "C/(C+D+E)", "(C+D)/(C+D+E)", "S", "HP"});
    {
        py::dict curves;
        curves["id-vg"] = curve_info(
            g, {{}, "VG_curve", nld_y, "Vg", "log10(Id)", "V", "log10(A)", VariantSet::default_only},
            zero, py::int_(6));
        curves["id-vd"] = curve_info(
            g, {{}, "VD_curve", nld_y, "Vd", "log10(Id)", "V", "log10(A)", VariantSet::default_only},
            zero, py::int_(100));
        nld["CURVE_INFO"] = curves;
    }
    nld["INPUT_TRANSFORM"] = rt::make_function(g.globals(), {.name = "<lambda>", .params = {"d"},
                                                             .body = nld_input_transform});
    nld["PREDICTION_PARAMS"] = prediction_params(3);

    py::dict config;
    config["PLD"] = pld;
    config["NLD"] = nld;
    return config;
}

}  // namespace quelm::curve::mos_utils
