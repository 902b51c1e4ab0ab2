/*
 * Adds a note to the exception a sheet load is raising, naming the cell and the parameter it was
 * reading. add_location_note takes the pending error, attaches the text from note_text and puts
 * the same error back. characters and append_json_string build that text as code points.
 */
#include "sheet/locate.hpp"

#include "pyobj/protocol.hpp"
#include "sheet/reference.hpp"

#include <cstdio>
#include <vector>

namespace tp::sheet {
namespace {

using Text = std::vector<Py_UCS4>;

void append(Text& out, const char* ascii) {
    while (*ascii) out.push_back((unsigned char)*ascii++);
}

Text characters(PyObject* s) {
    if (!compat::unicode_ready(s)) raise();
    Text out;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(s); ++i) out.push_back(PyUnicode_READ(kind, data, i));
    return out;
}

void append_json_string(Text& out, PyObject* text) {
    out.push_back('"');
    for (Py_UCS4 ch : characters(text)) {
        switch (ch) {
            case '"': append(out, "\\\""); break;
            case '\\': append(out, "\\\\"); break;
            case '\n': append(out, "\\n"); break;
            case '\r': append(out, "\\r"); break;
            case '\t': append(out, "\\t"); break;
            default:
                if (ch < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", (unsigned)ch);
                    append(out, escape);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

Ref note_text(PyObject* sheetname, Py_ssize_t row, int column, PyObject* name) {
    Text note;
    append(note, "while loading ");
    Text title = characters(title_in_reference(sheetname));
    note.insert(note.end(), title.begin(), title.end());
    char cell[32];
    // Column 1 is letter A, so column 3 and row 12 give "!C12 (parameter ".
    std::snprintf(cell, sizeof cell, "!%c%zd (parameter ", (char)('A' + column - 1), row);
    append(note, cell);
    append_json_string(note, str(name));
    note.push_back(')');
    // The note is held as UCS4 code points, so any character of the title or the name fits.
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, note.data(), (Py_ssize_t)note.size()));
}

}  // namespace

void add_location_note(const Names& n, PyObject* sheetname, Py_ssize_t row, int column, PyObject* name) noexcept {
    PyObject *type, *value, *traceback;
    compat::error_fetch_normalized(&type, &value, &traceback);
    // Only an exception derived from Exception gets the note; any other exception, or no error at
    // all, passes through untouched.
    if (value && PyErr_GivenExceptionMatches(value, PyExc_Exception)) {
        try {
            Ref note = note_text(sheetname, row, column, name);
            check_status(compat::add_note(value, note, n.add_note, n.notes));
        } catch (...) {
            PyErr_Clear();
        }
    }
    // The fetched error is put back in every case, whether or not the note was added.
    compat::error_restore(type, value, traceback);
}

}  // namespace tp::sheet
