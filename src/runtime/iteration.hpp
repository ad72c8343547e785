// Loops: iteration and tuple unpacking, as the interpreter's bytecode runs
// them, and the point where each pass of a loop lets signals and threads in.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>

namespace quelm::rt {

namespace py = pybind11;

// iter(iterable)
py::object iterate(py::handle iterable);

// range(start, stop) and zip(a, b), the built-ins
py::object range(py::handle start, py::handle stop);
py::object zip(py::handle a, py::handle b);

// The next item of `iterator`, or a null object when it is exhausted; an
// error of the iterator is raised.
py::object next_item(py::handle iterator);

// `t0, t1, ... = value` for `count` targets, stored in targets[0..count-1]:
// an exact tuple or list of that length is taken apart directly, anything
// else goes through the interpreter's own unpacking, with its errors
// ("cannot unpack non-iterable int object", "not enough values to unpack
// (expected 2, got 1)", "too many values to unpack (expected 2, got 3)").
void unpack_into(py::handle value, int count, py::object* targets);

template <int N>
std::array<py::object, static_cast<std::size_t>(N)> unpack(py::handle value) {
    std::array<py::object, static_cast<std::size_t>(N)> targets;
    unpack_into(value, N, targets.data());
    return targets;
}

// A point in a loop over Python-level work: run pending signal handlers
// (raising what they raise) and let other threads take the interpreter lock.
void loop_tick();

}  // namespace quelm::rt
