// Numbers as the library writes them (16 significant digits) and the digits
// that read back as exactly the value saved.
#include "repair/steps.hpp"

#include "openpyxl/library.hpp"

#include <cmath>
#include <cstdlib>

namespace tp::repair {
namespace {

using pkg::Kind;

// The text that reads back as exactly `value` (a float or an int of the
// library's cell), or false when the cell holds no such number.
bool exact_number(PyObject* value, std::string& out) {
    if (PyBool_Check(value)) return false;
    if (PyFloat_Check(value)) {
        const double d = PyFloat_AS_DOUBLE(value);
        if (!std::isfinite(d)) return false;
        char* s = PyOS_double_to_string(d, 'r', 0, 0, nullptr);
        if (!s) raise();
        out = s;
        PyMem_Free(s);
        return true;
    }
    if (PyLong_Check(value)) {
        Ref text = check(PyLong_Type.tp_repr(value));
        Py_ssize_t size = 0;
        const char* s = PyUnicode_AsUTF8AndSize(text, &size);
        if (!s) raise();
        out.assign(s, (size_t)size);
        return true;
    }
    return false;
}

// What the library writes for a number: "%.16g" of it as a float.
std::string library_digits(double d) {
    char* s = PyOS_double_to_string(d, 'g', 16, 0, nullptr);
    if (!s) raise();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

// Whether the library's text reads back as exactly `value`.
bool reads_back_as(const std::string& written, const std::string& exact, PyObject* value) {
    if (written == exact) return true;
    if (!PyFloat_Check(value)) return false;  // an int: its digits, exactly
    return std::strtod(written.c_str(), nullptr) == PyFloat_AS_DOUBLE(value);
}

// The numbers of the in-memory worksheets of `book` (the library's own
// Worksheet class only) that the library's digits would not give back, as
// the texts that do, by sheet title and cell; and whether any cell may hold
// a formula (a text starting with "=", or one of the library's formula objects).
}  // namespace

void number_fixes(const Call& c, PyObject* book, std::map<std::string, std::unordered_map<uint64_t, std::string>>& fixes,
                  bool& formulas) {
    const Names& n = c.n();
    Ref sheets = getattr(book, n.worksheets);
    Ref it = check(PyObject_GetIter(sheets));
    std::string exact;
    while (Ref ws = Ref::steal(PyIter_Next(it))) {
        if (!xl::is_exactly(c, ws, xl::Lib::Worksheet)) {
            formulas = true;  // unknown: look at the file
            continue;
        }
        Ref title = getattr(ws, n.title);
        if (!PyUnicode_Check(title)) continue;
        Py_ssize_t size = 0;
        const char* t = PyUnicode_AsUTF8AndSize(title, &size);
        if (!t) raise();
        std::unordered_map<uint64_t, std::string>* sheet_fixes = nullptr;
        Ref store = getattr(ws, n.cells_attr);
        if (!PyDict_Check(store)) continue;
        PyObject *k, *cell;
        Py_ssize_t pos = 0;
        while (PyDict_Next(store, &pos, &k, &cell)) {
            if (!PyTuple_Check(k) || PyTuple_GET_SIZE(k) != 2) continue;
            Ref hold = Ref::borrow(cell);
            Ref value = getattr_opt(hold, n.value_attr);
            if (!value || value.get() == Py_None) continue;
            if (PyUnicode_Check(value)) {
                if (!formulas && PyUnicode_GET_LENGTH(value.get()) > 1 && PyUnicode_READ_CHAR(value.get(), 0) == '=')
                    formulas = true;
                continue;
            }
            // Most numbers need no text of their own: the library's digits give them back.
            if (PyFloat_Check(value.get())) {
                const double d = PyFloat_AS_DOUBLE(value.get());
                if (!std::isfinite(d) || std::strtod(library_digits(d).c_str(), nullptr) == d) continue;
            } else if (PyLong_CheckExact(value.get())) {
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
                if (v == -1 && PyErr_Occurred()) raise();
                if (!overflow && v >= -(1LL << 53) && v <= (1LL << 53)) continue;  // 16 digits at most, all written
            }
            if (!exact_number(value, exact)) {
                if (!PyBool_Check(value) && !PyFloat_Check(value) && !PyLong_Check(value) &&
                    !PyBytes_Check(value))
                    formulas = true;  // a formula object, a date, rich text: look at the file
                continue;
            }
            const double d = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value.get()) : PyLong_AsDouble(value);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                continue;  // an int beyond any double, which the library refuses itself
            }
            if (reads_back_as(library_digits(d), exact, value)) continue;
            const long row = PyLong_AsLong(PyTuple_GET_ITEM(k, 0));
            const long col = PyLong_AsLong(PyTuple_GET_ITEM(k, 1));
            if (PyErr_Occurred()) raise();
            if (row < 1 || col < 1 || row > (long)formula::kMaxRow || col > (long)formula::kMaxColumn) continue;
            if (!sheet_fixes) sheet_fixes = &fixes[std::string(t, (size_t)size)];
            (*sheet_fixes)[pkg::key((uint32_t)row, (uint32_t)col)] = exact;
        }
    }
    if (PyErr_Occurred()) raise();
}

}  // namespace tp::repair
