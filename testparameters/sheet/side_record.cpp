#include "sheet/side_record.hpp"

namespace tp::sheet {
namespace {

// The weak reference's callback: `self` is (capsule of the State, address of
// the table). The record goes unless it belongs to another weak reference.
PyObject* forget(PyObject* self, PyObject* weakref) {
    State* st = static_cast<State*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(self, 0), "tp.state"));
    PyObject* table = static_cast<PyObject*>(PyLong_AsVoidPtr(PyTuple_GET_ITEM(self, 1)));
    PyErr_Clear();
    if (!st) Py_RETURN_NONE;
    auto it = st->tables.find(table);
    if (it != st->tables.end() && it->second.weakref.get() == weakref) {
        // Taken out of the map before its references go: freeing what it
        // holds may run code that looks at the map.
        TableRecord gone = std::move(it->second);
        st->tables.erase(it);
    }
    Py_RETURN_NONE;
}

PyMethodDef forget_def = {"forget_table", forget, METH_O, nullptr};

}  // namespace

TableRecord* side_record(const Call& c, PyObject* table, bool make) {
    auto it = c.st.tables.find(table);
    if (it != c.st.tables.end()) return &it->second;
    if (!make || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(table))) return nullptr;
    Ref capsule = check(PyCapsule_New(&c.st, "tp.state", nullptr));
    Ref address = check(PyLong_FromVoidPtr(table));
    Ref self = tuple_of({capsule, address});
    Ref callback = check(PyCFunction_New(&forget_def, self));
    Ref weakref = check(PyWeakref_NewRef(table, callback));
    // Making the objects above may have run the collector, and code of the
    // caller's with it, which may have made the record already.
    TableRecord& record = c.st.tables[table];
    if (!record.weakref) record.weakref = std::move(weakref);
    return &record;
}

}  // namespace tp::sheet
