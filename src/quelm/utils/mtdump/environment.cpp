// The environment record and the loaded-modules record of a dump.
#include "quelm/build_info.hpp"
#include "utils/mtdump/mtdump.hpp"

namespace quelm::utils::mtdump {

using namespace rt::literals;

namespace {

// The result of a call that may fail with an error the caller absorbs: null
// with that error still set, so the caller can test it without a C++
// exception being thrown for the expected misses.
PyObject* call_one(py::handle callable, py::handle arg) { return PyObject_CallOneArg(callable.ptr(), arg.ptr()); }

}  // namespace

py::object get_environment_info(const rt::Scope&, const rt::Args&) {
    py::list packages;
    for (py::handle name : {"scipy"_id, "numpy"_id, "pandas"_id, "sklearn"_id, "torch"_id, "xgboost"_id})
        packages.append(name);
    py::dict env_info;
    env_info["python"_id] = py::str(quelm::build::python_version);
    py::handle importlib = std_module<"importlib">();
    for (py::handle pkg : packages) {
        rt::loop_tick();
        // The version stands under the distribution's name for the one package
        // whose import name differs from it.
        auto key = [&]() -> py::handle {
            if (rt::eq(pkg, "sklearn"_id)) return "scikit-learn"_id;
            return pkg;
        };
        // An ImportError (or subclass) from the import or the attribute read
        // stores None; anything else propagates.
        py::object version = py::none();
        py::object import_module =
            py::reinterpret_steal<py::object>(PyObject_GetAttr(importlib.ptr(), "import_module"_id.ptr()));
        py::object lib = import_module ? py::reinterpret_steal<py::object>(call_one(import_module, pkg)) : py::object();
        PyObject* found = nullptr;
        if (lib && PyObject_GetOptionalAttr(lib.ptr(), "__version__"_id.ptr(), &found) >= 0) {
            if (found) version = py::reinterpret_steal<py::object>(found);
        } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
            PyErr_Clear();
        } else {
            rt::throw_current();
        }
        rt::check(PyObject_SetItem(env_info.ptr(), key().ptr(), version.ptr()));
    }
    return env_info;
}

py::object get_loaded_modules_info(const rt::Scope&, const rt::Args&) {
    py::object sys_modules = rt::attr_of(std_module<"sys">(), "modules"_id);
    py::object names = py::reinterpret_steal<py::object>(rt::check(PySet_New(nullptr)));
    // The keys as they are at this moment: another thread may import while
    // this loop lets it run.
    py::list keys = py::reinterpret_steal<py::list>(
        rt::check(PySequence_List(rt::call_method(sys_modules, "keys"_id).ptr())));
    py::object first = py::int_(0);
    for (py::handle m : keys) {
        rt::loop_tick();
        if (rt::truthy(rt::call_method(m, "startswith"_id, {"_"_id}))) continue;
        py::object parts = rt::call_method(m, "split"_id, {"."_id});
        rt::check(PySet_Add(names.ptr(), rt::item_of(parts, first).ptr()));
    }

    py::list top_level_modules = py::reinterpret_steal<py::list>(rt::check(PySequence_List(names.ptr())));
    rt::check(PyList_Sort(top_level_modules.ptr()));

    py::handle metadata = std_module<"importlib.metadata">();
    py::dict versions;
    for (py::handle module_name : top_level_modules) {
        rt::loop_tick();
        py::object version = py::reinterpret_steal<py::object>(
            call_one(rt::attr_of(metadata, "version"_id), module_name));
        if (version) {
            rt::check(PyObject_SetItem(versions.ptr(), module_name.ptr(), version.ptr()));
            continue;
        }
        // Only a missing distribution is skipped; the class is looked up when
        // an error is there to test, as an except clause does.
        rt::PyError error(PyErr_GetRaisedException());
        rt::HandledException handling(error);
        if (!rt::except_matches(error, rt::attr_of(metadata, "PackageNotFoundError"_id))) throw error;
    }
    return versions;
}

}  // namespace quelm::utils::mtdump
