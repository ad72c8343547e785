// The extension's entry point: the module definition of the root package and
// the table of every module the package finder serves from this file.
#include <Python.h>

#include "runtime/finder.hpp"
#include "runtime/function.hpp"

namespace quelm {
namespace utils {
void package_statements(const rt::Scope& g);
void hash_statements(const rt::Scope& g);
void mtdump_statements(const rt::Scope& g);
void mtd_loader_statements(const rt::Scope& g);
}  // namespace utils
namespace curve {
void mos_utils_statements(const rt::Scope& g);
}
}  // namespace quelm

namespace quelm::rt {

ModuleEntry module_table[] = {
    {"quelm", "quelm/__init__", Kind::package, nullptr},
    {"quelm.curve", "quelm/curve", Kind::namespace_package, nullptr},
    {"quelm.curve.mos_utils", "quelm/curve/mos_utils", Kind::module, curve::mos_utils_statements},
    {"quelm.utils", "quelm/utils/__init__", Kind::package, utils::package_statements},
    {"quelm.utils.hash", "quelm/utils/hash", Kind::module, utils::hash_statements},
    {"quelm.utils.mtd_loader", "quelm/utils/mtd_loader", Kind::module, utils::mtd_loader_statements},
    {"quelm.utils.mtdump", "quelm/utils/mtdump", Kind::module, utils::mtdump_statements},
};
const size_t module_table_size = sizeof(module_table) / sizeof(module_table[0]);

}  // namespace quelm::rt

namespace {

int exec_quelm(PyObject* module) { return quelm::rt::exec_root(module); }

PyModuleDef_Slot quelm_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_quelm)},
    {0, nullptr},
};

PyModuleDef quelm_def = {
    PyModuleDef_HEAD_INIT,
    "quelm",      // name
    nullptr,      // documentation
    0,            // per-module state size
    nullptr,      // methods
    quelm_slots,  // slots
    nullptr,      // traverse
    nullptr,      // clear
    nullptr,      // free
};

}  // namespace

// The only exported symbol: hands the definition to multi-phase initialisation.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quelm(void) {
    return PyModuleDef_Init(&quelm_def);
}
