// Prefix and postfix queries: one pass over the registered names, testing each
// with the name's own startswith/endswith.
#include "module/state.hpp"
#include "module/classes.hpp"
#include "pyobj/members.hpp"

namespace tp {
namespace {

// Chooses what query builds from the matching names: only a count, a list of the names themselves,
// or a list of the attributes those names hold on the table.
enum class Collect { Count, Names, Parameters };

// `name.startswith(affix)` (or endswith); done directly for exact str on both
// sides, through the name's own method otherwise.
bool matches(PyObject* name, PyObject* affix, PyObject* method, int direction) {
    // When name and affix are both exact str, PyUnicode_Tailmatch tests them directly, with -1 for
    // a prefix and 1 for a suffix, and a negative result is an error. A str subclass or any other
    // type goes through name.startswith(affix) or name.endswith(affix), whose result is taken by
    // truth.
    if (PyUnicode_CheckExact(name) && PyUnicode_CheckExact(affix)) {
        const Py_ssize_t found = PyUnicode_Tailmatch(name, affix, 0, PY_SSIZE_T_MAX, direction);
        if (found < 0) raise();
        return found != 0;
    }
    return truth(call_method(name, method, affix));
}

TP_ARGUMENTS(PrefixArgs, self, prefix);
TP_ARGUMENTS(PostfixArgs, self, postfix);

// Results follow the iteration order of the table's all_names attribute. For example, prefix "VDD"
// matches "VDD_max" but not "max_VDD".
Ref query(const Call& c, PyObject* self, PyObject* affix, bool prefix, Collect collect) {
    const Names& n = c.n();
    PyObject* method = prefix ? n.startswith : n.endswith;
    const int direction = prefix ? -1 : 1;
    Ref names = getattr(self, n.all_names);
    Ref iter = check(PyObject_GetIter(names));
    Ref result;
    Py_ssize_t count = 0;
    if (collect != Collect::Count) result = check(PyList_New(0));
    // PyIter_Next returns null both at the end and on an error, so the check after the loop tells
    // the two apart.
    while (Ref name = Ref::steal(PyIter_Next(iter))) {
        if (!matches(name, affix, method, direction)) continue;
        switch (collect) {
            case Collect::Count: ++count; break;
            case Collect::Names: check_status(PyList_Append(result, name)); break;
            // Each matching name's attribute is read from self at the moment it matches.
            case Collect::Parameters: check_status(PyList_Append(result, getattr(self, name))); break;
        }
    }
    if (PyErr_Occurred()) raise();
    if (collect == Collect::Count) return check(PyLong_FromSsize_t(count));
    return result;
}

// Each instantiation fixes one Collect for a prefix or a postfix query, which gives the six
// methods registered below.
template <Collect collect>
Ref prefix_query(const Call& c, const PrefixArgs& a) { return query(c, a.self, a.prefix, true, collect); }
template <Collect collect>
Ref postfix_query(const Call& c, const PostfixArgs& a) { return query(c, a.self, a.postfix, false, collect); }

}  // namespace

TP_MEMBER(kSheetPrefixCount, sheet_members, 100,
          method<PrefixArgs, prefix_query<Collect::Count>>("get_prefix_count", "(self, prefix)"));
TP_MEMBER(kSheetPrefixNames, sheet_members, 110,
          method<PrefixArgs, prefix_query<Collect::Names>>("get_prefix_names", "(self, prefix)"));
TP_MEMBER(kSheetPrefixParameters, sheet_members, 120,
          method<PrefixArgs, prefix_query<Collect::Parameters>>("get_prefix_parameters", "(self, prefix)"));
TP_MEMBER(kSheetPostfixCount, sheet_members, 130,
          method<PostfixArgs, postfix_query<Collect::Count>>("get_postfix_count", "(self, postfix)"));
TP_MEMBER(kSheetPostfixNames, sheet_members, 140,
          method<PostfixArgs, postfix_query<Collect::Names>>("get_postfix_names", "(self, postfix)"));
TP_MEMBER(kSheetPostfixParameters, sheet_members, 150,
          method<PostfixArgs, postfix_query<Collect::Parameters>>("get_postfix_parameters", "(self, postfix)"));

}  // namespace tp
