// BookParameters: one workbook file and the tables of the sheets loaded from
// it; look-ups across the loaded sheets and limits.
#include "module/state.hpp"
#include "module/classes.hpp"
#include "pyobj/members.hpp"
#include "openpyxl/library.hpp"
#include "pyobj/overrides.hpp"
#include "sheet/members.hpp"
#include "sheet/names.hpp"

namespace tp {
namespace {

// Re-reads the instance's book_sheets attribute on each call, so every look-up sees the list as it
// is bound at that moment, including one the caller has replaced.
Ref loaded_sheets(const Call& c) { return getattr(c.self(), c.n().book_sheets); }

// Goes through the instance's get_all_sheet_names method rather than titles_of, so a subclass that
// overrides it changes what sheet_rename, unload_sheet, load_sheet, has_sheet and
// get_parameter_from_sheet find.
Ref loaded_names(const Call& c) { return call_method(c.self(), c.n().get_all_sheet_names); }

// The titles of `sheets`, from each table's own sheet_name(), in list order.
// An exact list is walked as its iterator walks it: by position, up to its
// size at each step (a sheet_name() may change the list).
Ref titles_of(const Call& c, PyObject* sheets) {
    Ref names = check(PyList_New(0));
    if (PyList_CheckExact(sheets)) {
        // The size is read again on every step because a sheet_name() call may grow or shrink the
        // list; an index past the new end then simply ends the walk.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sheets); ++i) {
            Ref sheet = Ref::borrow(PyList_GET_ITEM(sheets, i));
            check_status(PyList_Append(names, sheet::title_of(c, sheet)));
        }
        return names;
    }
    Ref iter = check(PyObject_GetIter(sheets));
    while (Ref sheet = Ref::steal(PyIter_Next(iter))) check_status(PyList_Append(names, sheet::title_of(c, sheet)));
    if (PyErr_Occurred()) raise();
    return names;
}

// `names.index(item)`.
Ref first_position(const Call& c, PyObject* names, PyObject* item) {
    if (PyList_CheckExact(names)) {
        // A position found by the scan is answered at once; otherwise names.index decides, so an
        // absent item raises ValueError as that method does.
        Py_ssize_t idx = index_of(names, item);
        if (idx >= 0) return check(PyLong_FromSsize_t(idx));
    }
    return call_method(names, c.n().index, item);
}

// The loaded table at the first position of `item` in `names`.
Ref element_at_first(const Call& c, PyObject* names, PyObject* item) {
    Ref idx = first_position(c, names, item);
    // The position in the title list indexes the loaded sheets directly, which holds because
    // titles_of builds the titles from those sheets in the same order.
    return check(PyObject_GetItem(loaded_sheets(c), idx));
}

// `if item in names: return <loaded table at names.index(item)>`, or an
// empty Ref. When `item` and every name are exact str, whose == runs no
// code, one scan gives both answers.
Ref element_if_listed(const Call& c, PyObject* names, PyObject* item) {
    if (PyList_CheckExact(names) && PyUnicode_CheckExact(item)) {
        Py_ssize_t i = 0;
        for (; i < PyList_GET_SIZE(names); ++i) {
            PyObject* el = PyList_GET_ITEM(names, i);
            // A name that is not an exact str could run its own == code, so the fast scan stops
            // there and the general path below decides.
            if (!PyUnicode_CheckExact(el)) break;
            if (exact_str_equal(el, item)) {
                Ref idx = check(PyLong_FromSsize_t(i));
                return check(PyObject_GetItem(loaded_sheets(c), idx));
            }
        }
        // Reached only when every name was an exact str and none matched, so the item is surely
        // absent. Example: names ["A", 3] and item "B" break at i=1, and contains() then answers.
        if (i == PyList_GET_SIZE(names)) return Ref();
    }
    return contains(names, item) ? element_at_first(c, names, item) : Ref();
}

// `raise_exception` of the look-ups: True exactly when `default is None`.
PyObject* raise_when_no_default(PyObject* fallback) { return fallback == Py_None ? Py_True : Py_False; }

void check_str_or_none(PyObject* value, const char* argument) {
    // The exact-type test refuses str subclasses as well as other types; only None or a plain str
    // passes.
    if (value == Py_None || Py_TYPE(value) == &PyUnicode_Type) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argument, "str",
                 Py_TYPE(value)->tp_name);
    raise();
}

TP_ARGUMENTS(SelfArgs, self);
TP_ARGUMENTS(InitArgs, self, bookname, support_eval);
TP_ARGUMENTS(RenameArgs, self, old, new_);
TP_ARGUMENTS(SheetArgs, self, sheetname);
TP_ARGUMENTS(SheetOrNoneArgs, self, sheetname, raise_exception);
TP_ARGUMENTS(ParameterArgs, self, name, raise_exception);
TP_ARGUMENTS(FromSheetArgs, self, paraname, sheetname, raise_exception);
TP_ARGUMENTS(NameArgs, self, name);
TP_ARGUMENTS(ValueArgs, self, name, default_);
TP_ARGUMENTS(SetValueArgs, self, name, value);
TP_ARGUMENTS(LimitArgs, self, name, default_, mode);

// get_low and get_up: the record's `attribute`, relative to its value in
// BookParameters.LIMIT_MODE_RELATIVE (as the class binds it now).
Ref limit(const Call& c, const LimitArgs& a, PyObject* attribute) {
    // The default decides whether get_parameter raises, so None comes back below only when the
    // caller supplied a non-None default.
    Ref para = call_method(a.self, c.n().get_parameter, a.name, raise_when_no_default(a.default_));
    if (para.get() == Py_None) return Ref::borrow(a.default_);
    Ref book_class = c.global(c.n().BookParameters);
    // LIMIT_MODE_RELATIVE is looked up on the class at call time, so rebinding it there changes
    // which mode counts as relative.
    Ref relative = getattr(book_class, c.n().LIMIT_MODE_RELATIVE);
    if (eq(a.mode, relative)) {
        Ref value = getattr(para, c.n().value);
        Ref bound = getattr(para, attribute);
        // Example: a value of 10 and a low of -2 in relative mode give 8; any other mode returns
        // the stored -2.
        return check(PyNumber_Add(value, bound));
    }
    return getattr(para, attribute);
}

Ref init(const Call& c, const InitArgs& a) {
    // Every later method assumes book_sheets is a list of loaded tables, with load_sheet appending
    // to it and unload_sheet popping from it.
    Ref sheets = check(PyList_New(0));
    setattr(a.self, c.n().book_sheets, sheets);
    setattr(a.self, c.n().book_support_eval, a.support_eval);
    setattr(a.self, c.n().bookname, a.bookname);
    return none();
}

Ref get_all_sheet_names(const Call& c, const SelfArgs&) { return titles_of(c, loaded_sheets(c)); }

Ref sheet_rename(const Call& c, const RenameArgs& a) {
    check_str_or_none(a.old, "old");
    check_str_or_none(a.new_, "new");
    Ref names = loaded_names(c);
    // Checked in this order: a missing old name is reported before a clash, and renaming "A" to
    // "A" fails as "already exists".
    if (!contains(names, a.old)) raise_format(PyExc_ValueError, "No sheet named \"%s\".", a.old);
    if (contains(names, a.new_)) raise_format(PyExc_ValueError, "Name \"%s\" already exists.", a.new_);
    Ref sheet = call_method(a.self, c.n().get_sheet_parameters, a.old);
    // The table renames itself; the book stores no names of its own, so the titles follow from the
    // table.
    call_method(sheet, c.n().sheet_rename, a.new_);
    return none();
}

Ref unload_sheet(const Call& c, const SheetArgs& a) {
    Ref names = loaded_names(c);
    // An absent name is no error, and only the first matching table is removed, so a duplicate
    // title stays loaded.
    if (contains(names, a.sheetname))
        call_method(loaded_sheets(c), c.n().pop, first_position(c, names, a.sheetname));
    return none();
}

// Whether target.load finds the module's own method, known without running
// code of the caller's: a plain class whose namespaces hold it, and no
// instance attribute of that name.
bool own_load(const Call& c, PyObject* target) {
    PyTypeObject* type = Py_TYPE(target);
    // Where attribute lookup is not the generic kind, finding "load" could run the caller's code,
    // so no native read is attempted.
    if (!generic_attributes(type)) return false;
    PyObject* found = nullptr;
    if (!find_in_mro(type, c.n().load, found) || !found || !is_own_function(c, found, kSheetLoad.impl)) return false;
    // With no instance dict, the class namespaces alone decide what target.load finds.
    if (type->tp_dictoffset == 0) return true;
    Ref dict = check(PyObject_GenericGetDict(target, nullptr));
    // Keys that are not str could run their own == during the lookup, so such a dict rules out the
    // native read.
    if (!str_keys_only(dict)) return false;
    // An instance attribute named load would shadow the method.
    if (PyDict_GetItemWithError(dict, c.n().load)) return false;
    if (PyErr_Occurred()) raise();
    return true;
}

Ref load_sheet(const Call& c, const SheetArgs& a) {
    PyObject* sheetname = a.sheetname;
    Ref names = loaded_names(c);
    Ref target;
    // An already loaded table is reloaded in place; a new one is built with the book's
    // support_eval setting.
    const bool reload = contains(names, sheetname);
    if (reload) {
        target = element_at_first(c, names, sheetname);
    } else {
        Ref sheet_class = c.global(c.n().SheetParameters);
        target = call(sheet_class, getattr(a.self, c.n().book_support_eval));
    }
    Ref bookname = getattr(a.self, c.n().bookname);
    // Where the table's load and load_workbook are the module's and the
    // library's own, the file is read natively: nothing but their own code
    // would see the workbook object.
    Ref book;
    if (xl::library_opens(c) && own_load(c, target)) book = xl::open_native(c, bookname);
    if (!book) book = xl::open_read_only(c, bookname);
    try {
        call_method(target, c.n().load, book, sheetname);
    } catch (...) {
        // The workbook is closed on failure too, with the load's error kept, before that error is
        // rethrown.
        xl::close_read_only_keeping_error(c, book, bookname);
        throw;
    }
    xl::close_read_only_after_load(c, book, bookname);
    // The table is appended only after a successful load, so a failed load leaves the list
    // unchanged.
    if (!reload) call_method(loaded_sheets(c), c.n().append, target);
    return target;
}

Ref has_sheet(const Call& c, const SheetArgs& a) { return boolean(contains(loaded_names(c), a.sheetname)); }

Ref get_sheet_parameters(const Call& c, const SheetOrNoneArgs& a) {
    // Builds the titles directly rather than calling get_all_sheet_names, so an override of that
    // method does not affect this look-up.
    Ref names = titles_of(c, loaded_sheets(c));
    if (Ref sheet = element_if_listed(c, names, a.sheetname)) return sheet;
    if (truth(a.raise_exception)) raise_format(PyExc_ValueError, "Sheet \"%s\" not loaded.", a.sheetname);
    return none();
}

// The most recently loaded sheet that holds the name wins.
Ref get_parameter(const Call& c, const ParameterArgs& a) {
    Ref sheets = loaded_sheets(c);
    // The count is taken once; each sheet is then fetched from the end backwards. Example: if
    // sheets [A, B] both hold "x", B's record is returned.
    const Py_ssize_t count = PyObject_Length(sheets);
    if (count < 0) raise();
    for (Py_ssize_t i = count; i >= 1; --i) {
        Ref sheet = check(PySequence_GetItem(sheets, i - 1));
        if (truth(call_method(sheet, c.n().has_parameter, a.name)))
            return call_method(sheet, c.n().get_parameter, a.name);
    }
    if (truth(a.raise_exception)) raise_format(PyExc_ValueError, "No parameter named \"%s\".", a.name);
    return none();
}

Ref get_parameter_from_sheet(const Call& c, const FromSheetArgs& a) {
    Ref names = loaded_names(c);
    if (Ref sheet = element_if_listed(c, names, a.sheetname))
        return call_method(sheet, c.n().get_parameter, a.paraname, a.raise_exception);
    if (truth(a.raise_exception)) raise_format(PyExc_ValueError, "Sheet \"%s\" not loaded.", a.sheetname);
    return none();
}

Ref has_parameter(const Call& c, const NameArgs& a) {
    Ref iter = check(PyObject_GetIter(loaded_sheets(c)));
    // Walks first to last and stops at the first table that holds the name; the order does not
    // matter for a yes-or-no answer.
    while (Ref sheet = Ref::steal(PyIter_Next(iter)))
        if (truth(call_method(sheet, c.n().has_parameter, a.name))) return boolean(true);
    if (PyErr_Occurred()) raise();
    return boolean(false);
}

Ref get_value(const Call& c, const ValueArgs& a) {
    Ref para = call_method(a.self, c.n().get_parameter, a.name, raise_when_no_default(a.default_));
    if (para.get() == Py_None) return Ref::borrow(a.default_);
    return getattr(para, c.n().value);
}

Ref set_value(const Call& c, const SetValueArgs& a) {
    // No raise_exception argument is passed, so get_parameter uses its own default of True and an
    // absent name raises ValueError before anything is set.
    Ref para = call_method(a.self, c.n().get_parameter, a.name);
    setattr(para, c.n().value, a.value);
    return none();
}

Ref get_low(const Call& c, const LimitArgs& a) { return limit(c, a, c.n().low); }
Ref get_up(const Call& c, const LimitArgs& a) { return limit(c, a, c.n().up); }

}  // namespace

MemberTable& book_members() {
    // Built on first use and shared by every TP_MEMBER registration naming book_members, whether
    // in this file or in the save methods.
    static MemberTable table("BookParameters");
    return table;
}

// These two constants are the values that get_low and get_up compare their mode argument against.
TP_MEMBER(kBookLimitModeAbsolute, book_members, 10,
          constant("LIMIT_MODE_ABSOLUTE", 0));
TP_MEMBER(kBookLimitModeRelative, book_members, 20,
          constant("LIMIT_MODE_RELATIVE", 1));
TP_MEMBER(kBookInit, book_members, 30,
          method<InitArgs, init>("__init__", "(self, bookname, support_eval=True)"));
TP_MEMBER(kBookGetAllSheetNames, book_members, 40,
          method<SelfArgs, get_all_sheet_names>("get_all_sheet_names", "(self)"));
TP_MEMBER(kBookSheetRename, book_members, 50,
          method<RenameArgs, sheet_rename>("sheet_rename", "(self, old: 'unicode', new: 'unicode')"));
TP_MEMBER(kBookUnloadSheet, book_members, 60,
          method<SheetArgs, unload_sheet>("unload_sheet", "(self, sheetname)"));
TP_MEMBER(kBookLoadSheet, book_members, 70,
          method<SheetArgs, load_sheet>("load_sheet", "(self, sheetname)"));
TP_MEMBER(kBookHasSheet, book_members, 80,
          method<SheetArgs, has_sheet>("has_sheet", "(self, sheetname)"));
TP_MEMBER(kBookGetSheetParameters, book_members, 90,
          method<SheetOrNoneArgs, get_sheet_parameters>(
    "get_sheet_parameters", "(self, sheetname, raise_exception=True)"));
TP_MEMBER(kBookGetParameter, book_members, 100,
          method<ParameterArgs, get_parameter>("get_parameter", "(self, name, raise_exception=True) -> Parameter"));
TP_MEMBER(kBookGetParameterFromSheet, book_members, 110,
          method<FromSheetArgs, get_parameter_from_sheet>(
    "get_parameter_from_sheet", "(self, paraname, sheetname, raise_exception=True)"));
TP_MEMBER(kBookHasParameter, book_members, 120,
          method<NameArgs, has_parameter>("has_parameter", "(self, name)"));
TP_MEMBER(kBookGetValue, book_members, 130,
          method<ValueArgs, get_value>("get_value", "(self, name, default=None)"));
// get is registered as another name for get_value, and set likewise for set_value.
TP_MEMBER(kBookGet, book_members, 140,
          alias("get", "get_value"));
TP_MEMBER(kBookSetValue, book_members, 150,
          method<SetValueArgs, set_value>("set_value", "(self, name, value)"));
TP_MEMBER(kBookSet, book_members, 160,
          alias("set", "set_value"));
TP_MEMBER(kBookGetLow, book_members, 170,
          method<LimitArgs, get_low>("get_low", "(self, name, default=None, mode: 'int' = LIMIT_MODE_ABSOLUTE)"));
TP_MEMBER(kBookGetUp, book_members, 180,
          method<LimitArgs, get_up>("get_up", "(self, name, default=None, mode: 'int' = LIMIT_MODE_ABSOLUTE)"));

}  // namespace tp
