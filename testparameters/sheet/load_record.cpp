#include "sheet/load_record.hpp"

#include "sheet/side_record.hpp"

namespace tp::sheet {
namespace {

// Objects that hold no other object and cannot change: kept as they are and
// compared by identity. Anything else the load made (a list, a date, an
// object an expression returned) is kept as its identity and its repr(), so
// that the record keeps no such object alive (it may refer back to the table)
// and a change made in place is still seen.
bool is_leaf(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyComplex_CheckExact(v);
}

// What a snapshot of `v` is: (id, repr), or () when its repr() fails, which
// makes it count as changed.
Ref snapshot(PyObject* v) {
    PyObject* r = PyObject_Repr(v);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
        PyErr_Clear();
        return check(PyTuple_New(0));
    }
    Ref repr = Ref::steal(r);
    Ref id = check(PyLong_FromVoidPtr(v));
    return tuple_of({id, repr});
}

Ref kept(PyObject* v) { return is_leaf(v) ? Ref::borrow(v) : snapshot(v); }

}  // namespace

LoadRecorder::LoadRecorder(const Call& c, PyObject* title, PyObject* max_empty_row)
    : c_(c), title_(Ref::borrow(title)), max_empty_row_(Ref::borrow(max_empty_row)), entries_(check(PyDict_New())) {}

void LoadRecorder::add(Py_ssize_t row, PyObject* name, PyObject* const (&cells)[7], PyObject* const (&raw)[3]) {
    Ref entry = check(PyTuple_New(kEntrySize));
    PyTuple_SET_ITEM(entry.get(), kRow, check(PyLong_FromSsize_t(row)).release());
    for (int i = 0; i < 7; ++i) {
        // The typed cells (B to D) may hold any object; the others are raw
        // cell contents, kept themselves.
        Ref item = (i >= 1 && i <= 3) ? kept(cells[i]) : Ref::borrow(cells[i]);
        PyTuple_SET_ITEM(entry.get(), kFirstCell + i, item.release());
    }
    for (int i = 0; i < 3; ++i) PyTuple_SET_ITEM(entry.get(), kRawValue + i, Ref::borrow(raw[i]).release());
    // A name that cannot be a key (unhashable) simply gets no entry.
    if (PyDict_SetItem(entries_, name, entry) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
        PyErr_Clear();
    }
}

void LoadRecorder::install() {
    // A table that takes no weak references keeps no record: its saves
    // write every cell, as for a table never loaded.
    TableRecord* record = side_record(c_, c_.self(), true);
    if (!record) return;
    record->load_title = title_.copy();
    record->load_max_empty_row = max_empty_row_.copy();
    record->load_entries = entries_.copy();
    installed_ = true;
}

LoadRecorder::~LoadRecorder() {
    if (installed_) return;
    TableRecord* record = side_record(c_, c_.self(), false);
    if (!record || !record->load_entries) return;
    PendingError pending;
    Ref title = std::move(record->load_title), max_empty_row = std::move(record->load_max_empty_row),
        entries = std::move(record->load_entries);
}

bool find_load_record(const Call& c, PyObject* table, LoadRecord& out) {
    TableRecord* record = side_record(c, table, false);
    if (!record || !record->load_entries) return false;
    out.title = record->load_title.copy();
    out.max_empty_row = record->load_max_empty_row.copy();
    out.entries = record->load_entries.copy();
    return true;
}

bool unchanged(PyObject* kept, PyObject* current) {
    if (!PyTuple_CheckExact(kept)) return kept == current;
    if (PyTuple_GET_SIZE(kept) != 2) return false;
    Ref id = check(PyLong_FromVoidPtr(current));
    if (!eq(id, PyTuple_GET_ITEM(kept, 0))) return false;
    PyObject* r = PyObject_Repr(current);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
        PyErr_Clear();
        return false;
    }
    Ref repr = Ref::steal(r);
    return eq(repr, PyTuple_GET_ITEM(kept, 1));
}

}  // namespace tp::sheet
