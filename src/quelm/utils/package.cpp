// quelm.utils: imports hash, then mtdump, and exports both.
#include "runtime/scope.hpp"

namespace quelm::utils {

using namespace rt::literals;

void package_statements(const rt::Scope& g) {
    // from . import hash, mtdump
    py::object package = rt::import_module(g, py::str(""), py::make_tuple("hash", "mtdump"), 1);
    g.set("hash"_id, rt::import_from(package, "hash"_id));
    g.set("mtdump"_id, rt::import_from(package, "mtdump"_id));
    py::list all;
    all.append("mtdump");
    all.append("hash");
    g.set("__all__"_id, all);
}

}  // namespace quelm::utils
