// quelm.curve.mos_utils: the module's function definitions, each beside its
// body, and the configuration table's builder.
#pragma once

#include "runtime/call.hpp"
#include "runtime/containers.hpp"
#include "runtime/exceptions.hpp"
#include "runtime/function.hpp"
#include "runtime/import.hpp"
#include "runtime/iteration.hpp"
#include "runtime/operators.hpp"
#include "runtime/text.hpp"

namespace quelm::curve::mos_utils {

namespace py = pybind11;

// Builds _DEVICE_CONFIG, depth first, every list, dict and array a new object
// (config.cpp).
py::object build_device_config(const rt::Scope& g);

extern const rt::FunctionDef smoothstep_def;                 // blend.cpp
extern const rt::FunctionDef predict_from_submodels_def;     // blend.cpp
extern const rt::FunctionDef predict_single_curve_def;       // single_curve.cpp
extern const rt::FunctionDef predict_curves_for_inputs_def;  // assembly.cpp

}  // namespace quelm::curve::mos_utils
