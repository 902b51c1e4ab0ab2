/*
 * Converts a cell's kind and stored text into the Python object that a read-only load would give.
 * A number becomes a float when its text has a point or an exponent. Otherwise it tries int first
 * and falls back to float when base-10 int parsing fails.
 */
#include "cpython/cells.hpp"

namespace tp::cpython {

Ref stored_content(pkg::Kind kind, const std::string& value) {
    switch (kind) {
        case pkg::Kind::none:
            return none();
        case pkg::Kind::boolean:
            // Only the exact text "1" is true.
            return boolean(value == "1");
        case pkg::Kind::number: {
            Ref text = check(PyUnicode_FromStringAndSize(value.data(), (Py_ssize_t)value.size()));
            if (value.find_first_of(".eE") != std::string::npos) return check(PyFloat_FromString(text));
            PyObject* i = PyLong_FromUnicodeObject(text, 10);
            // int could not read the text, for example "inf", so the error is cleared and float
            // parses it instead, raising if that fails too.
            if (!i) {
                PyErr_Clear();
                return check(PyFloat_FromString(text));
            }
            return Ref::steal(i);
        }
        default:
            // Invalid UTF-8 bytes become replacement characters instead of raising.
            return check(PyUnicode_DecodeUTF8(value.data(), (Py_ssize_t)value.size(), "replace"));
    }
}

}  // namespace tp::cpython
