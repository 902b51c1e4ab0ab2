// SheetParameters: the table of one worksheet's parameters, registered under
// their names as attributes of the table and listed in `_all_names`.
#include "module/state.hpp"
#include "module/classes.hpp"
#include "pyobj/members.hpp"
#include "sheet/names.hpp"
#include "sheet/register.hpp"
#include "sheet/members.hpp"

namespace tp {
namespace {

// Whether the interpreter runs with assertions enabled (not -O), asked at call time.
bool assertions_enabled(const Names& n) {
    // A missing sys.flags counts as assertions enabled, so the checks in rename still run.
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (!flags) return true;
    // The optimize flag is nonzero under -O or -OO, and those turn assertions off.
    return !truth(getattr(flags, n.optimize));
}

TP_ARGUMENTS(SelfArgs, self);
TP_ARGUMENTS(InitArgs, self, support_eval);
TP_ARGUMENTS(RenameArgs, self, new_);
TP_ARGUMENTS(NameSetArgs, self, value);
TP_ARGUMENTS(SetParameterArgs, self, args, kwargs);
TP_ARGUMENTS(GetParameterArgs, self, name, raise_exception);
TP_ARGUMENTS(NameArgs, self, name);
TP_ARGUMENTS(GetValueArgs, self, name, default_);
TP_ARGUMENTS(SetValueArgs, self, name, value);

Ref init(const Call& c, const InitArgs& a) {
    const Names& n = c.n();
    // Each table gets its own new, empty name list, and it starts with no sheet name (None) until
    // sheet_rename sets one.
    Ref names = check(PyList_New(0));
    setattr(a.self, n.all_names, names);
    setattr(a.self, n.sheet_support_eval, a.support_eval);
    setattr(a.self, n.sheet_name_attr, Py_None);
    return none();
}

// sheet_name() and the name property's getter
Ref name_of(const Call& c, const SelfArgs& a) { return getattr(a.self, c.n().sheet_name_attr); }

Ref rename(const Call& c, const RenameArgs& a) {
    // This behaves like an assert statement: under -O any value is stored unchecked; otherwise a
    // value that is not a str, or that equals the empty text, raises a bare AssertionError.
    if (assertions_enabled(c.n())) {
        if (!isinstance(a.new_, reinterpret_cast<PyObject*>(&PyUnicode_Type)) || eq(a.new_, c.n().empty)) {
            PyErr_SetNone(PyExc_AssertionError);
            raise();
        }
    }
    setattr(a.self, c.n().sheet_name_attr, a.new_);
    return none();
}

// The name property's setter goes through the table's own sheet_rename.
Ref name_set(const Call& c, const NameSetArgs& a) {
    // Going through the method, not calling rename directly, lets a subclass's sheet_rename also
    // handle assignments to the name property.
    call_method(a.self, c.n().sheet_rename, a.value);
    return none();
}

// parameter_names (read-only property): a copy of the name list
Ref parameter_names(const Call& c, const SelfArgs& a) {
    Ref names = getattr(a.self, c.n().all_names);
    // The caller gets a copy, so changing the returned list leaves the table's _all_names alone.
    return check(PySequence_List(names));
}

Ref set_parameter(const Call& c, const SetParameterArgs& a) {
    const Names& n = c.n();
    Ref record;
    Ref parameter_class = c.global(n.Parameter);
    // When the first positional argument is already a Parameter, it is used as is, and the other
    // arguments are ignored.
    if (PyTuple_GET_SIZE(a.args) > 0 && isinstance(PyTuple_GET_ITEM(a.args, 0), parameter_class)) {
        record = Ref::borrow(PyTuple_GET_ITEM(a.args, 0));
    } else {
        // Empty keyword arguments are passed as null rather than as an empty dict.
        record = check(PyObject_Call(parameter_class, a.args, PyDict_Size(a.kwargs) ? a.kwargs : nullptr));
    }
    Ref name = sheet::assign_record(c, record);
    Ref names = getattr(a.self, n.all_names);
    // The name that assign_record returns for the record is the one added to the table's list.
    sheet::add_name(c, names, name);
    return none();
}

Ref get_parameter(const Call& c, const GetParameterArgs& a) {
    // The check calls the table's own has_parameter, so an override of it decides which names
    // count as known.
    if (!truth(call_method(a.self, c.n().has_parameter, a.name))) {
        if (truth(a.raise_exception)) raise(PyExc_ValueError, "Unknown parameter name.");
        return none();
    }
    return getattr(a.self, a.name);
}

Ref has_parameter(const Call& c, const NameArgs& a) {
    Ref names = getattr(a.self, c.n().all_names);
    return boolean(sheet::has_name(c, names, a.name));
}

Ref get_value(const Call& c, const GetValueArgs& a) {
    Ref names = getattr(a.self, c.n().all_names);
    if (!sheet::has_name(c, names, a.name)) return Ref::borrow(a.default_);
    Ref value = getattr(getattr(a.self, a.name), c.n().value);
    // A stored None gives way to a non-None default: with a value of None, get_value("x", 5)
    // returns 5. With the default of None, the stored None itself comes back.
    if (value.get() == Py_None && a.default_ != Py_None) return Ref::borrow(a.default_);
    return value;
}

Ref set_value(const Call& c, const SetValueArgs& a) {
    // Lookup goes through get_parameter with raise_exception left true, so an unknown name raises
    // ValueError and nothing is set.
    Ref record = call_method(a.self, c.n().get_parameter, a.name);
    setattr(record, c.n().value, a.value);
    return none();
}

}  // namespace

MemberTable& sheet_members() {
    static MemberTable table("SheetParameters");
    return table;
}

TP_MEMBER(kSheetInit, sheet_members, 10,
          method<InitArgs, init>("__init__", "(self, support_eval=True)"));
TP_MEMBER(kSheetName, sheet_members, 20,
          method<SelfArgs, name_of>("sheet_name", "(self)"));
TP_MEMBER(kSheetRename, sheet_members, 30,
          method<RenameArgs, rename>("sheet_rename", "(self, new)"));
TP_MEMBER(kSheetNameGet, sheet_members, 40,
          getter<SelfArgs, name_of>("name", "(self)"));
TP_MEMBER(kSheetNameSet, sheet_members, 50,
          setter<NameSetArgs, name_set>("name", "(self, value)"));
TP_MEMBER(kSheetParameterNames, sheet_members, 60,
          getter<SelfArgs, parameter_names>("parameter_names", "(self) -> List[str]"));
TP_MEMBER(kSheetSetParameter, sheet_members, 80,
          method<SetParameterArgs, set_parameter>("set_parameter", "(self, *args, **kwargs)"));
TP_MEMBER(kSheetGetParameter, sheet_members, 90,
          method<GetParameterArgs, get_parameter>("get_parameter", "(self, name, raise_exception=True) -> Parameter"));
TP_MEMBER(kSheetHasParameter, sheet_members, 160,
          method<NameArgs, has_parameter>("has_parameter", "(self, name)"));
TP_MEMBER(kSheetGetValue, sheet_members, 170,
          method<GetValueArgs, get_value>("get_value", "(self, name, default=None)"));
// "get" and "set" are listed as aliases of get_value and set_value.
TP_MEMBER(kSheetGet, sheet_members, 180,
          alias("get", "get_value"));
TP_MEMBER(kSheetSetValue, sheet_members, 190,
          method<SetValueArgs, set_value>("set_value", "(self, name, value)"));
TP_MEMBER(kSheetSet, sheet_members, 200,
          alias("set", "set_value"));

}  // namespace tp
