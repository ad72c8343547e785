// The extension's entry point: the module definition of the root package and
// the table of every module the package finder serves from this file.
#include <Python.h>

#include "runtime/finder.hpp"

// Each served module's statements, defined in its own directory.
namespace quelm::utils {
void statements(const rt::Scope& g);
}
namespace quelm::utils::hash {
void statements(const rt::Scope& g);
}
namespace quelm::utils::mtdump {
void statements(const rt::Scope& g);
}
namespace quelm::utils::mtd_loader {
void statements(const rt::Scope& g);
}
namespace quelm::curve::mos_utils {
void statements(const rt::Scope& g);
}

namespace quelm::rt {

ModuleEntry module_table[] = {
    {"quelm", "quelm/__init__", Kind::package, nullptr},
    {"quelm.curve", "quelm/curve", Kind::namespace_package, nullptr},
    {"quelm.curve.mos_utils", "quelm/curve/mos_utils", Kind::module, curve::mos_utils::statements},
    {"quelm.utils", "quelm/utils/__init__", Kind::package, utils::statements},
    {"quelm.utils.hash", "quelm/utils/hash", Kind::module, utils::hash::statements},
    {"quelm.utils.mtd_loader", "quelm/utils/mtd_loader", Kind::module, utils::mtd_loader::statements},
    {"quelm.utils.mtdump", "quelm/utils/mtdump", Kind::module, utils::mtdump::statements},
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
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quelm",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = quelm_slots,
};

}  // namespace

// The only exported symbol (cmake/exports.map): hands the definition to
// multi-phase initialisation.
PyMODINIT_FUNC PyInit_quelm(void) { return PyModuleDef_Init(&quelm_def); }
