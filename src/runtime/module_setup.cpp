#include "runtime/module_setup.hpp"

#include "runtime/call.hpp"
#include "runtime/finder.hpp"
#include "runtime/operators.hpp"
#include "runtime/scope.hpp"
#include "runtime/std_module.hpp"

namespace quelm::rt {
namespace {

void set_attr(py::handle module, py::handle name, py::handle value) {
    check(PyObject_SetAttr(module.ptr(), name.ptr(), value.ptr()));
}

void set_package_name(PyObject* module, bool own_name) {
    py::str name = steal<py::str>(PyObject_GetAttr(module, "__name__"_id.ptr()));
    if (own_name) {
        set_attr(module, "__package__"_id, name);
    } else {
        py::object parent = call_method(name, "rpartition"_id, {py::str(".")})[py::int_(0)];
        set_attr(module, "__package__"_id, parent);
    }
}

void set_builtins_if_missing(PyObject* dict) {
    if (check(PyDict_Contains(dict, "__builtins__"_id.ptr())) == 0)
        check(PyDict_SetItem(dict, "__builtins__"_id.ptr(), PyEval_GetBuiltins()));
}

// Steps shared by every kind: __package__, __builtins__, __loader__, __spec__.
py::object common_head(PyObject* module, PyObject* dict, int entry, bool own_name, bool replace_spec_loader) {
    set_package_name(module, own_name);
    set_builtins_if_missing(dict);
    py::object loader = make_bound_loader(entry);
    set_attr(module, "__loader__"_id, loader);
    py::object spec = spec_from_module(module);
    set_attr(module, "__spec__"_id, spec);
    check(PyObject_SetAttr(spec.ptr(), "_initializing"_id.ptr(), Py_True));
    if (replace_spec_loader) check(PyObject_SetAttr(spec.ptr(), "loader"_id.ptr(), loader.ptr()));
    return spec;
}

}  // namespace

py::dict module_namespace(PyObject* module) {
    // What exec(code, module.__dict__) would run in; the same error otherwise.
    py::object dict = attr_of(module, "__dict__"_id);
    if (!PyDict_Check(dict.ptr())) {
        PyErr_Format(PyExc_TypeError, "exec() globals must be a dict, not %.100s", Py_TYPE(dict.ptr())->tp_name);
        throw_current();
    }
    return py::reinterpret_steal<py::dict>(dict.release());
}

void setup_package(PyObject* module, PyObject* dict, int entry, bool replace_spec_loader) {
    py::object spec = common_head(module, dict, entry, /*own_name=*/true, replace_spec_loader);
    set_attr(module, "__doc__"_id, py::none());
    std::string file = module_file(entry);
    py::str file_text(file);
    set_attr(module, "__file__"_id, file_text);
    py::list path;
    path.append(py::str(file.substr(0, file.rfind('/'))));
    set_attr(module, "__path__"_id, path);
    set_attr(spec, "origin"_id, file_text);
    set_attr(spec, "has_location"_id, py::bool_(true));
    set_attr(spec, "submodule_search_locations"_id, path);
    set_attr(module, "__cached__"_id, py::none());
}

void setup_namespace(PyObject* module, PyObject* dict, int entry) {
    common_head(module, dict, entry, /*own_name=*/true, /*replace_spec_loader=*/false);
    py::object name = attr_of(module, "__name__"_id);
    py::handle external = std_module<"_frozen_importlib_external">();
    py::list dirs;
    dirs.append(py::str(base_directory() + "/" + module_table[entry].path));
    py::object path = call(external.attr("_NamespacePath"), {name, dirs, namespace_path_finder()});
    set_attr(module, "__path__"_id, path);
}

void setup_module(PyObject* module, PyObject* dict, int entry) {
    py::object spec = common_head(module, dict, entry, /*own_name=*/false, /*replace_spec_loader=*/false);
    set_attr(module, "__doc__"_id, py::none());
    py::str file(module_file(entry));
    set_attr(module, "__file__"_id, file);
    set_attr(spec, "origin"_id, file);
    set_attr(spec, "has_location"_id, py::bool_(true));
    set_attr(module, "__cached__"_id, py::none());
}

}  // namespace quelm::rt
