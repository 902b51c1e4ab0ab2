// Entry point and import sequence of the module.
#include "module/classes.hpp"
#include "module/state.hpp"

namespace tp {
namespace {

// `from <module> import <names>`: binds each name in the module, in order.
void import_from(PyObject* module, PyObject* source_name, std::initializer_list<PyObject*> names) {
    Ref fromlist = tuple_of(names);
    PyObject* globals = PyModule_GetDict(module);
    // With a non-empty fromlist and level 0, the import returns the named module itself, as `from
    // ... import` does.
    Ref source = check(PyImport_ImportModuleLevelObject(source_name, globals, nullptr, fromlist, 0));
    for (PyObject* name : names) {
        Ref value = getattr_opt(source, name);
        // A missing name raises ImportError with the source module's name set, as the statement
        // would.
        if (!value) {
            Ref message = check(PyUnicode_FromFormat("cannot import name '%U' from '%U'", name, source_name));
            PyErr_SetImportError(message, source_name, nullptr);
            raise();
        }
        check_status(PyDict_SetItem(globals, name, value));
    }
}

int module_exec(PyObject* module) {
    return boundary_status([&] {
        function_type_ready();
        // state_init must run before state_of below, which reads the state it allocates.
        state_init(module);
        const Names& n = state_of(module).n;
        PyObject* globals = PyModule_GetDict(module);
        Ref builtins = check(PyImport_Import(n.mod_builtins));
        // The module's globals get __builtins__, as a module run from source would have.
        check_status(PyDict_SetItem(globals, n.dunder_builtins, builtins));
        import_from(module, n.mod_openpyxl, {n.load_workbook, n.Workbook});
        import_from(module, n.mod_typing, {n.List});
        // The classes are built after these imports, since a lookup that misses a class namespace
        // falls back to the module's globals.
        define_classes(module);
        Ref test = check(PyDict_New());
        // An empty __test__ dict gives doctest no extra tests to collect from the module.
        check_status(PyDict_SetItem(globals, n.dunder_test, test));
    });
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    State** slot = static_cast<State**>(PyModule_GetState(module));
    // The slot is null before exec has run and after free, so there is nothing to visit then.
    if (!slot || !*slot) return 0;
    return (*slot)->each([&](PyObject* o) {
        Py_VISIT(o);
        return 0;
    });
}

int module_clear(PyObject* module) {
    State** slot = static_cast<State**>(PyModule_GetState(module));
    // clear drops the references and marks the state cleared but keeps it allocated; only free
    // deletes it.
    if (slot && *slot) (*slot)->clear();
    return 0;
}

void module_free(void* module) {
    State** slot = static_cast<State**>(PyModule_GetState(static_cast<PyObject*>(module)));
    if (slot && *slot) {
        (*slot)->clear();
        // Deleting the state and nulling the slot make any later traverse, clear or free find
        // nothing.
        delete *slot;
        *slot = nullptr;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The module's state is one pointer: the State lives on the C++ heap and the module stores only
// its address.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "orv_testparameters",
    nullptr,
    sizeof(State*),
    nullptr,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

}  // namespace tp

// Multi-phase init: the interpreter creates the module from module_def, then runs module_exec
// through the exec slot.
TP_EXPORT PyInit_orv_testparameters() { return PyModuleDef_Init(&tp::module_def); }
