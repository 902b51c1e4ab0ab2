// A sheet title as it stands in a cell reference (sheet/layout.hpp), for a
// Python str: Python's own rules tell letters and digits of any script.
#pragma once

#include "pyobj/protocol.hpp"
#include "sheet/layout.hpp"

#include <string>

namespace tp::sheet {

// str(title) bare or quoted, as a new str.
inline Ref title_in_reference(PyObject* title) {
    Ref t = str(title);
    if (!compat::unicode_ready(t)) raise();
    const int kind = PyUnicode_KIND(t.get());
    const void* data = PyUnicode_DATA(t.get());
    std::u32string code_points;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(t.get()); ++i)
        code_points += (char32_t)PyUnicode_READ(kind, data, i);
    const std::u32string shown = layout::title_in_reference(
        code_points, [](char32_t c) { return Py_UNICODE_ISALNUM((Py_UCS4)c) != 0; },
        [](char32_t c) { return Py_UNICODE_ISDECIMAL((Py_UCS4)c) != 0; });
    if (shown.size() == code_points.size()) return t;
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, shown.data(), (Py_ssize_t)shown.size()));
}

}  // namespace tp::sheet
