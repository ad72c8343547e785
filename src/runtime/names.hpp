// Interned attribute and global names, created once per process.
#pragma once

#include <Python.h>          // PyUnicode_InternFromString
#include <pybind11/pybind11.h>  // py::handle

#include <algorithm>
#include <cstddef>

namespace quelm::rt {

namespace py = pybind11;

// A string literal usable as a template argument.
template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// One interned str per distinct literal. The static pointer holds a strong
// reference that is never released, which keeps the string alive (and the
// cached pointer valid) for the life of the process.
template <Literal L>
inline py::handle interned() {
    static PyObject* const s = PyUnicode_InternFromString(L.text);
    return s;
}

namespace literals {
// "pickle"_id: the interned str "pickle", for global and attribute lookups.
template <Literal L>
inline py::handle operator""_id() { return interned<L>(); }
}  // namespace literals

}  // namespace quelm::rt
