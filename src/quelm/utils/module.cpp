// quelm.utils: imports hash, then mtdump, and exports both.
#include "runtime/import.hpp"

namespace quelm::utils {

using namespace rt::literals;

void statements(const rt::Scope& g) {
    rt::run_statement<"from . import hash, mtdump">(g);
    py::list all;
    all.append("mtdump");
    all.append("hash");
    g.set("__all__"_id, all);
}

}  // namespace quelm::utils
