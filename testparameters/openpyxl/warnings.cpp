// The library's own warnings, held back while it opens or stores a workbook.
#include "openpyxl/library.hpp"

namespace tp::xl {

// Warnings are recorded under catch_warnings(record=True), and simplefilter("always") ensures that
// every warning is recorded.
LibraryWarnings::LibraryWarnings(const Call& c) : c_(c) {
    const Names& n = c.n();
    Ref warnings = check(PyImport_Import(n.mod_warnings));
    Ref factory = getattr(warnings, n.catch_warnings);
    manager_ = call_kw(factory, {Py_True}, c.st.kw_record);
    log_ = call_method(manager_, n.enter);
    try {
        call_method(warnings, n.simplefilter, n.always);
    } catch (...) {
        // If the filter cannot be set, the manager is left before the error is rethrown, and the
        // error is kept pending.
        PendingError pending;
        leave();
        throw;
    }
}

void LibraryWarnings::leave() {
    if (!manager_) return;
    // The manager is moved out, so a second leave() or the destructor does nothing. A failing exit
    // raises.
    Ref manager = std::move(manager_);
    PyObject* r = PyObject_CallMethodObjArgs(manager, c_.n().exit, Py_None, Py_None, Py_None, nullptr);
    if (!r) raise();
    Py_DECREF(r);
}

LibraryWarnings::~LibraryWarnings() {
    if (!manager_) return;
    PendingError pending;
    try {
        leave();
    } catch (...) {
    }
}

// Leaves the recording, then replays each recorded warning whose filename does not start with the
// openpyxl package folder. It replays them through warn_explicit with their original category,
// file and line, so the caller's filters decide their fate. Warnings from the library's own files
// are dropped.
void LibraryWarnings::finish() {
    const Names& n = c_.n();
    leave();
    if (!log_ || !PyList_Check(log_.get())) return;
    Ref openpyxl = check(PyImport_Import(n.mod_openpyxl));
    Ref init = getattr(openpyxl, n.dunder_file);
    Ref os = check(PyImport_Import(n.mod_os));
    Ref os_path = getattr(os, n.path);
    Ref folder = call(getattr(os_path, n.dirname), init);
    Ref warnings = check(PyImport_Import(n.mod_warnings));
    Ref warn_explicit = getattr(warnings, n.warn_explicit);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(log_.get()); ++i) {
        Ref w = Ref::borrow(PyList_GET_ITEM(log_.get(), i));
        Ref filename = getattr(w, n.filename);
        if (PyUnicode_Check(filename) && truth(call_method(filename, n.startswith, folder))) continue;
        call(warn_explicit, getattr(w, n.message), getattr(w, n.category), filename, getattr(w, n.lineno));
    }
}

}  // namespace tp::xl
