/*
 * Thin wrappers over the interpreter's container functions, which pass status codes to check and
 * new references to steal.
 */
#include "runtime/containers.hpp"

#include "runtime/errors.hpp"
#include "runtime/operators.hpp"

namespace quelm::rt {

py::list list_of(py::handle iterable) {
    return steal<py::list>(PySequence_List(iterable.ptr()));
}

py::object new_set() { return steal(PySet_New(nullptr)); }

void set_add(py::handle set, py::handle item) { check(PySet_Add(set.ptr(), item.ptr())); }

// Sorts in place and accepts only a real list.
void sort(py::handle list) { check(PyList_Sort(list.ptr())); }

void set_item(py::handle target, py::handle key, py::handle value) {
    check(PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()));
}

py::object slice(py::handle start, py::handle stop) {
    // The null step stands for None, so slice(1, 3) selects items 1 and 2.
    return steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

py::object slice_of(py::handle v, py::handle start, py::handle stop) { return item_of(v, slice(start, stop)); }

}  // namespace quelm::rt
