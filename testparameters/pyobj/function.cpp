/*
 * Implements a function object type whose instances bind call arguments the way a Python `def`
 * with the same parameter list would, then run a C++ body. make_function compiles a plain twin
 * function from the signature text and reads its argument count, flags, parameter names and
 * defaults from it. It checks these against the names the body expects, then stores them with the
 * module and its state. Every call, whether by vectorcall, tp_call or call_function, goes through
 * invoke, which fills a fixed array of borrowed slots. Any binding invoke rejects is replayed on
 * the twin, so the interpreter raises its own TypeError.
 */
#include "pyobj/function.hpp"

#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace tp {

namespace {

// Upper bound on the slots of one call: the named parameters plus one each for *args and **kwargs.
// make_function rejects any signature whose argument count plus two exceeds it, so invoke's stack
// array cannot overflow.
constexpr Py_ssize_t kMaxSlots = 16;

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

// The bad call, made again on the plain twin so that the interpreter raises
// the TypeError it raises for a Python function of this signature.
[[noreturn]] void bad_call(const FunctionData& f, PyObject* const* args, size_t nargs, PyObject* kwnames) {
    // When the twin also rejects the call, check raises its exception. When the twin accepts it,
    // the SystemError below reports that the two bindings differ.
    Ref result = check(compat::call(f.twin, args, nargs, kwnames));
    raise(PyExc_SystemError, "argument binding disagrees with the function's signature");
}

Py_ssize_t param_index(const FunctionData& f, PyObject* key) {
    // The named parameters come first in varnames, so only its first nparams items are candidates.
    PyObject* const* names = &PyTuple_GET_ITEM(f.varnames.get(), 0);
    // The identity pass is enough when the keyword is the same interned string as the parameter
    // name. The second pass falls back to full string equality.
    for (Py_ssize_t j = 0; j < f.nparams; ++j)
        if (names[j] == key) return j;
    for (Py_ssize_t j = 0; j < f.nparams; ++j)
        if (exact_str_equal(names[j], key)) return j;
    // -1 means no named parameter takes this keyword; the caller then routes it to **kwargs or
    // reports a bad call.
    return -1;
}

// Binds vectorcall-style arguments (nargs positional values, then one value per name in kwnames)
// into slots in parameter order, then calls the body. Slots are borrowed; the owned varargs tuple,
// varkw dict and defaults copy keep their contents alive until the body returns. Example: for
// (self, a, b=1, *args) called with (s, x, y, z), the slots are s, x, y and the tuple (z,).
Ref invoke(const FunctionData& f, PyObject* const* args, size_t nargs, PyObject* kwnames) {
    // Zero-filled so that a null slot means not yet bound; duplicate and missing arguments are
    // detected this way.
    PyObject* slots[kMaxSlots] = {};
    const Py_ssize_t n = f.nparams;
    const Py_ssize_t npos = (Py_ssize_t)nargs;
    Ref varargs, varkw;

    // Surplus positional values go to *args; without *args the call has too many positional
    // arguments.
    if (npos > n) {
        if (!f.varargs) bad_call(f, args, nargs, kwnames);
        varargs = check(PyTuple_New(npos - n));
        for (Py_ssize_t i = n; i < npos; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(varargs.get(), i - n, args[i]);
        }
    }
    // Only the first n positional values fill named slots; the rest were copied into the tuple
    // above.
    for (Py_ssize_t i = 0; i < npos && i < n; ++i) slots[i] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in args, in the order of kwnames.
        PyObject* value = args[npos + k];
        // Only exact str keys are matched against parameter names; anything else is left to the
        // twin to reject.
        if (!PyUnicode_CheckExact(key)) bad_call(f, args, nargs, kwnames);
        Py_ssize_t j = param_index(f, key);
        if (j >= 0) {
            // This parameter already received a positional value or an earlier keyword value.
            if (slots[j]) bad_call(f, args, nargs, kwnames);
            slots[j] = value;
        } else if (f.varkw) {
            // The dict is created on the first unmatched keyword only.
            if (!varkw) varkw = check(PyDict_New());
            check_status(PyDict_SetItem(varkw, key, value));
        } else {
            bad_call(f, args, nargs, kwnames);
        }
    }

    Ref defaults = f.defaults.copy();  // kept alive: the body may rebind __defaults__
    const Py_ssize_t ndef = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    for (Py_ssize_t j = 0; j < n; ++j) {
        if (slots[j]) continue;
        // Defaults cover only the last ndef named parameters, so an empty slot before them is a
        // missing argument. Example: with n = 3 and ndef = 1, slot 2 takes defaults[0], while an
        // empty slot 0 or 1 is a bad call.
        if (j < n - ndef) bad_call(f, args, nargs, kwnames);
        slots[j] = PyTuple_GET_ITEM(defaults.get(), j - (n - ndef));
    }
    // *args and then **kwargs take the slots after the named ones, and each is present even when
    // empty. This matches the per-slot count that make_function checked against the body's
    // arguments.
    Py_ssize_t used = n;
    if (f.varargs) {
        if (!varargs) varargs = check(PyTuple_New(0));
        slots[used++] = varargs;
    }
    if (f.varkw) {
        if (!varkw) varkw = check(PyDict_New());
        slots[used++] = varkw;
    }
    // The function refuses to run once the module's clear has run or fn_clear has dropped this
    // function's references.
    if (!f.module || !f.state || state_cleared(*f.state)) raise(PyExc_SystemError, "function has been cleared");
    // Holds the module while the body runs, even if the body drops other references to it.
    Ref module = f.module.copy();
    Call call{f, slots, *f.state};
    return f.impl(call);
}

}  // namespace

// Positional-only entry for fast paths. It runs invoke inside boundary, as the type's call slots
// do, so the outcome is converted the same way; check then hands a failure back to the C++ caller.
Ref call_function(PyObject* fn, PyObject* const* args, size_t nargs) {
    Ref fn_held = Ref::borrow(fn);  // the body may drop the last other reference
    return check(boundary([&] { return invoke(as_function(fn)->d, args, nargs, nullptr); }));
}

namespace {

#if TP_HAVE_VECTORCALL
// nargsf may carry the vectorcall offset flag; vectorcall_nargs strips it to get the positional
// count.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return boundary([&] { return invoke(as_function(self)->d, args, (size_t)compat::vectorcall_nargs(nargsf), kwnames); });
}

#else
// Used when vectorcall is unavailable: it rebuilds the vectorcall layout from the args tuple and
// kwargs dict and then binds through invoke as usual.
PyObject* fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        // Lay the call out as a vector call: positional values, then keyword values.
        std::vector<PyObject*> argv;
        // Owns a reference to each keyword value, because argv only borrows them and the body
        // could change the kwargs dict.
        std::vector<Ref> keep;
        Ref kwnames;
        Py_ssize_t npos = PyTuple_GET_SIZE(args);
        argv.reserve((size_t)npos + 4);
        for (Py_ssize_t i = 0; i < npos; ++i) argv.push_back(PyTuple_GET_ITEM(args, i));
        if (kwargs && PyDict_Size(kwargs)) {
            kwnames = check(PyTuple_New(PyDict_Size(kwargs)));
            PyObject *key, *value;
            Py_ssize_t pos = 0, k = 0;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                Py_INCREF(key);
                PyTuple_SET_ITEM(kwnames.get(), k++, key);
                keep.push_back(Ref::borrow(value));
                argv.push_back(value);
            }
        }
        // Only npos values count as positional; the keyword values after them in argv pair with
        // kwnames by index.
        return invoke(as_function(self)->d, argv.data(), (size_t)npos, kwnames);
    });
}
#endif

// Read from the class (obj null or None), the function itself is returned; read from an instance,
// it becomes a bound method carrying that instance.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) { return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->d.qualname.get(), self); }

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionData* f = &as_function(self)->d;
    // Visits each owned Ref of FunctionData. state and names are raw pointers and are not visited.
    for (Ref* r : {&f->varnames, &f->name, &f->qualname, &f->module_name, &f->doc, &f->defaults, &f->annotations,
                   &f->code, &f->twin, &f->module, &f->dict})
        Py_VISIT(r->get());
    return 0;
}

int fn_clear(PyObject* self) {
    FunctionData* f = &as_function(self)->d;
    // Clearing module and twin here makes invoke and set_defaults refuse to run afterwards.
    for (Ref* r : {&f->varnames, &f->name, &f->qualname, &f->module_name, &f->doc, &f->defaults, &f->annotations,
                   &f->code, &f->twin, &f->module, &f->dict})
        r->reset();
    return 0;
}

void fn_dealloc(PyObject* self) {
    // The object is untracked first so the collector does not see it mid-teardown. Weak references
    // are cleared while the object is intact. The placement-constructed FunctionData is then
    // destroyed explicitly, releasing its Refs, before the memory is freed.
    PyObject_GC_UnTrack(self);
    Function* f = as_function(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    f->d.~FunctionData();
    PyObject_GC_Del(self);
}

// Attributes ----------------------------------------------------------------

template <Ref FunctionData::*field>
PyObject* get_field(PyObject* self, void*) {
    // A member pointer selects the field, so one template serves several attributes; an empty Ref
    // reads as None.
    PyObject* v = (as_function(self)->d.*field).get();
    if (!v) v = Py_None;
    Py_INCREF(v);
    return v;
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    return boundary_status([&] {
        // Deleting the attribute or setting None clears the defaults. The twin is updated first so
        // that both bindings use the same defaults; if that setattr raises, f->defaults is left
        // unchanged.
        if (value == nullptr || value == Py_None) {
            value = Py_None;
        } else if (!PyTuple_Check(value)) {
            raise(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        }
        FunctionData* f = &as_function(self)->d;
        if (!f->module || !f->twin) raise(PyExc_SystemError, "function has been cleared");
        setattr(f->twin, f->names->dunder_defaults, value);
        f->defaults = value == Py_None ? Ref() : Ref::borrow(value);
    });
}

int set_doc(PyObject* self, PyObject* value, void*) {
    // Deleting the attribute stores None instead of removing it; set_module below does the same.
    as_function(self)->d.doc = Ref::borrow(value ? value : Py_None);
    return 0;
}

int set_module(PyObject* self, PyObject* value, void*) {
    as_function(self)->d.module_name = Ref::borrow(value ? value : Py_None);
    return 0;
}

PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_globals(PyObject* self, void*) {
    // PyModule_GetDict returns a borrowed dict, so a reference is added before returning it.
    PyObject* d = PyModule_GetDict(as_function(self)->d.module);
    Py_XINCREF(d);
    return d;
}

// Entries without a setter are read-only attributes; the all-null row ends the table.
PyGetSetDef fn_getset[] = {
    {TP_CHARP("__name__"), get_field<&FunctionData::name>, nullptr, nullptr, nullptr},
    {TP_CHARP("__qualname__"), get_field<&FunctionData::qualname>, nullptr, nullptr, nullptr},
    {TP_CHARP("__module__"), get_field<&FunctionData::module_name>, set_module, nullptr, nullptr},
    {TP_CHARP("__doc__"), get_field<&FunctionData::doc>, set_doc, nullptr, nullptr},
    {TP_CHARP("__defaults__"), get_field<&FunctionData::defaults>, set_defaults, nullptr, nullptr},
    {TP_CHARP("__kwdefaults__"), get_kwdefaults, nullptr, nullptr, nullptr},
    {TP_CHARP("__annotations__"), get_field<&FunctionData::annotations>, nullptr, nullptr, nullptr},
    {TP_CHARP("__code__"), get_field<&FunctionData::code>, nullptr, nullptr, nullptr},
    {TP_CHARP("__globals__"), get_globals, nullptr, nullptr, nullptr},
    {TP_CHARP("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The slots are filled in by function_type_ready(), not here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

void function_type_ready() {
    // A second call finds the type already readied and returns.
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    FunctionType.tp_name = "orv_testparameters.function";
    FunctionType.tp_basicsize = sizeof(Function);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | TP_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_dealloc = fn_dealloc;
    FunctionType.tp_repr = fn_repr;
    FunctionType.tp_traverse = fn_traverse;
    FunctionType.tp_clear = fn_clear;
    FunctionType.tp_descr_get = fn_descr_get;
    FunctionType.tp_getset = fn_getset;
    FunctionType.tp_weaklistoffset = offsetof(Function, weakrefs);
    // The instance dict is the `dict` Ref, which holds nothing but the pointer.
    static_assert(sizeof(Ref) == sizeof(PyObject*), "Ref must be a bare pointer");
    // Points the interpreter's instance dict at the dict Ref, so __dict__ and attribute assignment
    // use that field.
    FunctionType.tp_dictoffset = (Py_ssize_t)(offsetof(Function, d) + offsetof(FunctionData, dict));
#if TP_HAVE_VECTORCALL
    FunctionType.tp_flags |= TP_TPFLAGS_VECTORCALL;
    FunctionType.tp_vectorcall_offset = offsetof(Function, vectorcall);
    FunctionType.tp_call = TP_VECTORCALL_CALL;
#else
    FunctionType.tp_call = fn_call;
#endif
    check_status(PyType_Ready(&FunctionType));
}

namespace {

// Whether `parameters` ("self, name, default_") names the first `count` of
// `varnames`, in order, each maybe with a trailing underscore.
bool same_parameters(PyObject* varnames, Py_ssize_t count, const char* parameters) {
    // Example: with varnames (self, name, default), count 3 and parameters "self, name, default_",
    // each word is cut at a comma or space, default_ loses its underscore, and all three match.
    // Any word left over after count gives false.
    const char* p = parameters;
    for (Py_ssize_t i = 0; i < count; ++i) {
        while (*p == ' ' || *p == ',') ++p;
        const char* end = p;
        while (*end && *end != ',' && *end != ' ') ++end;
        std::string word(p, end);
        // A lone "_" keeps its underscore.
        if (!word.empty() && word.back() == '_' && word.size() > 1) word.pop_back();
        if (i >= PyTuple_GET_SIZE(varnames) ||
            PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(varnames, i), word.c_str()) != 0)
            return false;
        p = end;
    }
    while (*p == ' ' || *p == ',') ++p;
    return *p == '\0';
}

}  // namespace

Ref make_function(PyObject* module, State& state, const FunctionNames& n, PyObject* ns, const char* cls, const char* member, const char* signature,
                  Impl impl, const char* parameters, size_t nparameters) {
    // The twin: `def member<signature>: pass`, run like a statement of the class
    // body (on a copy of the namespace, so that the namespace itself is not touched).
    std::string source = std::string("def ") + member + signature + ":\n    pass\n";
    PyObject* globals = PyModule_GetDict(module);
    Ref code = check(Py_CompileString(source.c_str(), "orv_testparameters", Py_file_input));
    Ref scratch = check(PyDict_Copy(ns));
    Ref ran = check(PyEval_EvalCode(code, globals, scratch));
    // Running the compiled code bound the new function under `member` in the scratch dict, and it
    // is read back from there.
    Ref twin = Ref::borrow(PyDict_GetItemString(scratch, member));
    if (!twin) raise(PyExc_SystemError, "function definition did not bind its name");
    Ref qualname = check(PyUnicode_FromFormat("%s.%s", cls, member));
    // The qualified name is set on the twin too, so its TypeError messages name the class.
    setattr(twin, n.dunder_qualname, qualname);

    Ref fcode = getattr(twin, n.code);
    // Each number is checked before the next call: no C-API call may run
    // while an exception is set.
    const long argcount = PyLong_AsLong(getattr(fcode, n.co_argcount));
    if (argcount == -1 && PyErr_Occurred()) raise();
    const long flags = PyLong_AsLong(getattr(fcode, n.co_flags));
    if (flags == -1 && PyErr_Occurred()) raise();
    // The two extra slots leave room for *args and **kwargs in invoke's array.
    if (argcount + 2 > kMaxSlots) raise(PyExc_SystemError, "too many parameters");

    Function* obj = PyObject_GC_New(Function, &FunctionType);
    if (!obj) raise();
#if TP_HAVE_VECTORCALL
    obj->vectorcall = fn_vectorcall;
#endif
    // Must be null before any dealloc path checks it.
    obj->weakrefs = nullptr;
    FunctionData* f = new (&obj->d) FunctionData();
    // From here on, a raise releases the object through fn_dealloc, which destroys the
    // FunctionData just constructed.
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(obj));
    f->impl = impl;
    f->nparams = argcount;
    f->varargs = (flags & CO_VARARGS) != 0;
    f->varkw = (flags & CO_VARKEYWORDS) != 0;
    f->varnames = getattr(fcode, n.co_varnames);
    // The slot count is what the body reads. Example: (self, *args, **kw) gives 1 + 1 + 1 = 3,
    // which must equal nparameters and match the first three varnames.
    const Py_ssize_t slots = argcount + (f->varargs ? 1 : 0) + (f->varkw ? 1 : 0);
    if (!PyTuple_Check(f->varnames.get()) || (size_t)slots != nparameters ||
        !same_parameters(f->varnames, slots, parameters)) {
        PyErr_Format(PyExc_SystemError, "%s.%s%s: its body reads the arguments (%s)", cls, member, signature,
                     parameters);
        raise();
    }
    f->name = getattr(twin, n.dunder_name);
    f->qualname = std::move(qualname);
    f->module_name = getattr(twin, n.dunder_module);
    f->doc = none();
    Ref defaults = getattr(twin, n.dunder_defaults);
    // A twin without defaults reports None, which is stored as an empty Ref; invoke reads that as
    // zero defaults.
    if (defaults.get() != Py_None) f->defaults = std::move(defaults);
    f->annotations = getattr(twin, n.dunder_annotations);
    f->code = std::move(fcode);
    f->twin = std::move(twin);
    f->module = Ref::borrow(module);
    // state and names are raw pointers, valid while the module lives; the module Ref above keeps
    // the module itself alive.
    f->state = &state;
    f->names = &n;
    // The object is tracked only now, after every field is set, so traversal never sees a partly
    // built object.
    PyObject_GC_Track(self);
    return self;
}

}  // namespace tp
