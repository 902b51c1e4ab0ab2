// The module's state: its names interned, the objects captured at import.
#include "module/state.hpp"

namespace tp {

void state_init(PyObject* module) {
    State** slot = static_cast<State**>(PyModule_GetState(module));
    *slot = new State();
    State& st = **slot;
#define TP_NAME_INIT(id, text)                                     \
    st.n.id = Ref::steal(PyUnicode_InternFromString(text));        \
    if (!st.n.id) raise();
    TP_FUNCTION_NAMES(TP_NAME_INIT)
    TP_INTERNED(TP_NAME_INIT)
#undef TP_NAME_INIT
    Ref builtins = check(PyImport_Import(st.n.mod_builtins));
    st.builtins = Ref::borrow(PyModule_GetDict(builtins));
    st.builtin_eval = Ref::borrow(PyDict_GetItemWithError(st.builtins, st.n.eval_type));
    if (!st.builtin_eval) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "the builtins module has no eval");
        raise();
    }
    st.kw_cell = tuple_of({st.n.row, st.n.column});
    st.kw_load = tuple_of({st.n.read_only, st.n.data_only});
    st.kw_iter_rows = tuple_of({st.n.min_row, st.n.max_col, st.n.values_only});
    st.kw_record = tuple_of({st.n.record});
}

bool state_cleared(const State& state) { return state.cleared; }

void State::clear() {
    cleared = true;
    // The weak references go first, so that no callback runs on records
    // being taken apart; the records are taken out of the map before their
    // objects go, since freeing them may run code.
    for (auto& entry : tables) entry.second.weakref.reset();
    std::unordered_map<PyObject*, TableRecord> gone;
    gone.swap(tables);
    gone.clear();
    for (Ref* r : {&builtins, &kw_cell, &kw_load, &kw_iter_rows, &open_checked, &kw_record, &builtin_eval})
        r->reset();
    for (Ref& r : library_classes) r.reset();
#define TP_CLEAR_NAME(id, text) n.id.reset();
    TP_FUNCTION_NAMES(TP_CLEAR_NAME)
    TP_INTERNED(TP_CLEAR_NAME)
#undef TP_CLEAR_NAME
}

Ref Call::global(PyObject* key) const {
    PyObject* globals = PyModule_GetDict(fn.module);
    PyObject* v = PyDict_GetItemWithError(globals, key);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(st.builtins, key);
    if (!v) {
        if (!PyErr_Occurred()) raise_format(PyExc_NameError, "name '%s' is not defined", key);
        raise();
    }
    return Ref::borrow(v);
}

}  // namespace tp
