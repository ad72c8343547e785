// The environment record and the loaded-modules record of a dump.
#include "quelm/build_info.hpp"
#include "quelm/utils/mtdump/module.hpp"

namespace quelm::utils::mtdump {

using namespace rt::literals;

static py::object get_environment_info(const rt::Scope&) {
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
        // try: version = getattr(importlib.import_module(pkg), "__version__", None)
        // except ImportError: version = None
        py::object version = rt::try_except(
            [&] {
                py::object lib = rt::call(rt::attr_of(importlib, "import_module"_id), {pkg});
                return rt::attr_or(lib, "__version__"_id, py::none());
            },
            [] { return py::handle(PyExc_ImportError); },
            [](const rt::PyError&) -> py::object { return py::none(); });
        rt::set_item(env_info, key(), version);
    }
    return env_info;
}

const rt::FunctionDef get_environment_info_def = {
    .name = "_get_environment_info",
    .params = {},
    .annotations = {{"return", "Dict[str, Optional[str]]"}},
    .body = rt::body_of<get_environment_info>,
};

static py::object get_loaded_modules_info(const rt::Scope&) {
    py::object sys_modules = rt::attr_of(std_module<"sys">(), "modules"_id);
    py::object names = rt::new_set();
    // The keys as they are at this moment: another thread may import while
    // this loop lets it run.
    py::list keys = rt::list_of(rt::call_method(sys_modules, "keys"_id));
    py::object first = py::int_(0);
    for (py::handle m : keys) {
        rt::loop_tick();
        if (rt::truthy(rt::call_method(m, "startswith"_id, {"_"_id}))) continue;
        py::object parts = rt::call_method(m, "split"_id, {"."_id});
        rt::set_add(names, rt::item_of(parts, first));
    }

    py::list top_level_modules = rt::list_of(names);
    rt::sort(top_level_modules);

    py::handle metadata = std_module<"importlib.metadata">();
    py::dict versions;
    for (py::handle module_name : top_level_modules) {
        rt::loop_tick();
        // versions[module_name] = importlib.metadata.version(module_name), where
        // a PackageNotFoundError of the call (and of the call only) skips the name.
        py::object version_of = rt::attr_of(metadata, "version"_id);
        py::object version = rt::try_except(
            [&] { return rt::call(version_of, {module_name}); },
            [&] { return rt::attr_of(metadata, "PackageNotFoundError"_id); },
            [](const rt::PyError&) { return py::object(); });
        if (version) rt::set_item(versions, module_name, version);
    }
    return versions;
}

const rt::FunctionDef get_loaded_modules_info_def = {
    .name = "_get_loaded_modules_info",
    .params = {},
    .annotations = {{"return", "Dict[str, Optional[str]]"}},
    .body = rt::body_of<get_loaded_modules_info>,
};

}  // namespace quelm::utils::mtdump
