// The three classes: their namespaces, filled in definition order, and their
// creation through `type(name, (), namespace)`.
#include "module/classes.hpp"


namespace tp {
namespace {

// A name as a class body sees it: the namespace, the module, the builtins.
Ref lookup(PyObject* module, PyObject* ns, const char* name) {
    Ref key = text(name);
    // The search follows a class body: the namespace first, then the module's globals, then the
    // builtins. A lookup error, as opposed to a missing key, is raised at once.
    for (PyObject* scope : {ns, PyModule_GetDict(module), state_of(module).builtins.get()}) {
        PyObject* v = PyDict_GetItemWithError(scope, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) raise();
    }
    raise_format(PyExc_NameError, "name '%s' is not defined", key);
}

void define_class(PyObject* module, const MemberTable& table) {
    const char* cls = table.cls();
    const Names& n = state_of(module).n;
    Ref ns = check(PyDict_New());
    Ref qualname = text(cls);
    // __module__ and __qualname__ are set before any member, as a class body would have them.
    check_status(PyDict_SetItem(ns, n.dunder_module, n.module_name));
    check_status(PyDict_SetItem(ns, n.dunder_qualname, qualname));
    // Rows run in table order because Setter and Alias rows look up names bound by earlier rows.
    for (const Member* row : table.in_order()) {
        const Member& m = *row;
        Ref value;
        switch (m.kind) {
            case Kind::Method:
                value = make_function(module, state_of(module), state_of(module).n, ns, cls, m.name, m.signature, m.impl, m.parameters, m.nparameters);
                break;
            case Kind::Getter:
                // A getter is wrapped as property(function).
                value = call(reinterpret_cast<PyObject*>(&PyProperty_Type),
                             make_function(module, state_of(module), state_of(module).n, ns, cls, m.name, m.signature, m.impl, m.parameters, m.nparameters));
                break;
            case Kind::Setter: {
                // A setter takes the property already bound under its name and calls its setter
                // method with the new function. Its getter row must therefore come first, or the
                // lookup falls through to the module and builtins and may end in NameError.
                Ref current = lookup(module, ns, m.name);
                value = call_method(current, state_of(module).n.setter,
                                    make_function(module, state_of(module), state_of(module).n, ns, cls, m.name, m.signature, m.impl, m.parameters, m.nparameters));
                break;
            }
            case Kind::Alias:
                // An alias binds the very object its target names, so the target must already be
                // bound.
                value = lookup(module, ns, m.target);
                break;
            case Kind::Constant:
                value = integer(m.constant);
                break;
        }
        // A later row with the same name overwrites the earlier entry; this is how a setter's
        // property replaces the getter-only one.
        check_status(PyDict_SetItemString(ns, m.name, value));
    }
    Ref bases = check(PyTuple_New(0));
    // type(name, (), ns) creates the class with no explicit bases.
    Ref type = call(reinterpret_cast<PyObject*>(&PyType_Type), qualname, bases, ns);
    check_status(PyObject_SetAttrString(module, cls, type));
}

}  // namespace

void define_classes(PyObject* module) {
    // Each call binds its finished class in the module before the next class is built.
    define_class(module, parameter_members());
    define_class(module, sheet_members());
    define_class(module, book_members());
}

}  // namespace tp
