// The environment record and the loaded-modules record of a dump.
#include "quelm/build_info.hpp"
#include "utils/mtdump/mtdump.hpp"

namespace quelm::utils::mtdump {

using namespace rt::literals;

namespace {

// importlib, importlib.metadata and sys are used directly, never through the
// module's namespace.
py::object std_module(const char* name) {
    return py::reinterpret_steal<py::object>(rt::check(PyImport_ImportModule(name)));
}

}  // namespace

py::object get_environment_info(const rt::Scope&, const rt::Args&) {
    py::list packages;
    for (const char* name : {"scipy", "numpy", "pandas", "sklearn", "torch", "xgboost"}) packages.append(py::str(name));
    py::dict env_info;
    env_info["python"_id] = py::str(quelm::build::python_version);
    py::object importlib = std_module("importlib");
    for (py::handle pkg : packages) {
        rt::loop_tick();
        // The version stands under the distribution's name for the one package
        // whose import name differs from it.
        auto key = [&]() -> py::object {
            if (rt::eq(pkg, "sklearn"_id)) return py::str("scikit-learn");
            return py::reinterpret_borrow<py::object>(pkg);
        };
        try {
            py::object lib = rt::call(rt::attr_of(importlib, "import_module"_id), {pkg});
            PyObject* found = nullptr;
            rt::check(PyObject_GetOptionalAttr(lib.ptr(), "__version__"_id.ptr(), &found));
            py::object version = found ? py::reinterpret_steal<py::object>(found) : py::none();
            rt::check(PyObject_SetItem(env_info.ptr(), key().ptr(), version.ptr()));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            rt::check(PyObject_SetItem(env_info.ptr(), key().ptr(), Py_None));
        }
    }
    return env_info;
}

py::object get_loaded_modules_info(const rt::Scope&, const rt::Args&) {
    py::object sys_modules = rt::attr_of(std_module("sys"), "modules"_id);
    py::object names = py::reinterpret_steal<py::object>(rt::check(PySet_New(nullptr)));
    // The keys as they are at this moment: another thread may import while
    // this loop lets it run.
    py::list keys = py::reinterpret_steal<py::list>(
        rt::check(PySequence_List(rt::call(rt::attr_of(sys_modules, "keys"_id)).ptr())));
    for (py::handle m : keys) {
        rt::loop_tick();
        if (rt::truthy(rt::call(rt::attr_of(m, "startswith"_id), {"_"_id}))) continue;
        py::object parts = rt::call(rt::attr_of(m, "split"_id), {"."_id});
        rt::check(PySet_Add(names.ptr(), rt::item_of(parts, py::int_(0)).ptr()));
    }

    py::list top_level_modules = py::reinterpret_steal<py::list>(rt::check(PySequence_List(names.ptr())));
    rt::check(PyList_Sort(top_level_modules.ptr()));

    py::object metadata = std_module("importlib.metadata");
    py::dict versions;
    for (py::handle module_name : top_level_modules) {
        rt::loop_tick();
        try {
            py::object version = rt::call(rt::attr_of(metadata, "version"_id), {module_name});
            rt::check(PyObject_SetItem(versions.ptr(), module_name.ptr(), version.ptr()));
        } catch (py::error_already_set& e) {
            if (!e.matches(rt::attr_of(metadata, "PackageNotFoundError"_id))) throw;
        }
    }
    return versions;
}

}  // namespace quelm::utils::mtdump
