/*
 * Gives C++ loops Python's iteration and unpacking: a loop can take an iterator from iterate, call
 * next_item until it returns a null object, split each item with unpack_into and call loop_tick
 * once per pass.
 */
#include "runtime/iteration.hpp"

#include <vector>

#include "runtime/call.hpp"
#include "runtime/errors.hpp"
#include "runtime/interp_private.hpp"

namespace quelm::rt {

py::object iterate(py::handle iterable) {
    return steal(PyObject_GetIter(iterable.ptr()));
}

py::object range(py::handle start, py::handle stop) {
    return call(reinterpret_cast<PyObject*>(&PyRange_Type), {start, stop});
}

py::object zip(py::handle a, py::handle b) { return call(reinterpret_cast<PyObject*>(&PyZip_Type), {a, b}); }

py::object next_item(py::handle iterator) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred()) throw_current();
    return py::reinterpret_steal<py::object>(item);
}

void unpack_into(py::handle value, int count, py::object* targets) {
    PyObject* v = value.ptr();
    PyObject** items = nullptr;
    // Subclasses may override __iter__, so they take the generic path, as does a wrong length,
    // which needs the interpreter's error.
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == count)
        items = reinterpret_cast<PyTupleObject*>(v)->ob_item;
    else if (PyList_CheckExact(v) && PyList_GET_SIZE(v) == count)
        items = reinterpret_cast<PyListObject*>(v)->ob_item;
    if (items) {
        // Borrowed from the container, so each target takes its own reference.
        for (int i = 0; i < count; ++i) targets[i] = py::reinterpret_borrow<py::object>(items[i]);
        return;
    }
    // The interpreter fills a stack downwards: the first item lands on top.
    PyObject* small[4];
    std::vector<PyObject*> large;
    PyObject** stack = small;
    if (count > 4) {
        large.resize(static_cast<size_t>(count));
        stack = large.data();
    }
    if (!interp::unpack_iterable(v, count, stack + count)) throw_current();
    // With count 3 the first item sits at stack[2] and goes to targets[0]; the references are
    // already new, hence the steal.
    for (int i = 0; i < count; ++i) targets[i] = py::reinterpret_steal<py::object>(stack[count - 1 - i]);
}

void loop_tick() {
    if (PyErr_CheckSignals() < 0) throw_current();
    // The empty pair releases the lock and takes it back, giving waiting threads a turn.
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
}

}  // namespace quelm::rt
