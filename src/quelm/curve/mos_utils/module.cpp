// quelm.curve.mos_utils: device curve prediction.
#include "runtime/function.hpp"

namespace quelm::curve {

void mos_utils_statements(const rt::Scope&) {
    rt::fail(PyExc_NotImplementedError, "quelm.curve.mos_utils");
}

}  // namespace quelm::curve
