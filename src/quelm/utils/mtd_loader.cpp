// quelm.utils.mtd_loader: the standalone dump reader (pickle payloads only).
#include "runtime/function.hpp"

namespace quelm::utils {

void mtd_loader_statements(const rt::Scope&) {
    rt::fail(PyExc_NotImplementedError, "quelm.utils.mtd_loader");
}

}  // namespace quelm::utils
