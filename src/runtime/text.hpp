// Text as Python code builds it: str(), format(), + of two texts, f-strings.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace quelm::rt {

namespace py = pybind11;

// str(v)
py::str str(py::handle v);
// format(v, '') and format(v, spec)
py::str format(py::handle v);
py::str format(py::handle v, const char* spec);
// a + b for two texts, joined as they are
py::str concat(py::handle a, py::handle b);

// One piece of an f-string: literal text, a replacement field `{value}`
// (any object, formatted with an empty spec), or a `py::str` that is already
// the text of its field (as `{value:.2f}` is once formatted) and goes in as it is.
class FPart {
public:
    FPart(const char* literal) : literal_(literal) {}
    FPart(py::handle value) : value_(value) {}
    FPart(const py::object& value) : value_(value) {}
    FPart(const py::str& text) : value_(text), formatted_(true) {}

    const char* literal() const { return literal_; }
    py::handle value() const { return value_; }
    bool formatted() const { return formatted_; }

private:
    const char* literal_ = nullptr;
    py::handle value_;
    bool formatted_ = false;
};

// f"...{a}...{b}...": each field is formatted left to right and the pieces
// are joined; fstring({"Checksum mismatch: expected ", expected, ", got ", got}).
py::str fstring(std::initializer_list<FPart> parts);

}  // namespace quelm::rt
