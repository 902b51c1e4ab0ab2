// Parameter: the record of one test parameter. It stores what it is given.
#include "module/state.hpp"
#include "module/classes.hpp"
#include "pyobj/members.hpp"
#include "parameter/parameter.hpp"

namespace tp {
namespace {

TP_ARGUMENTS(InitArgs, self, name, desc, value, low, up, unit, _type);

// Stores each argument unchecked on `self`; `_type` lands under the name `n.type`.
Ref init(const Call& c, const InitArgs& a) {
    const Names& n = c.n();
    setattr(a.self, n.name, a.name);
    setattr(a.self, n.desc, a.desc);
    setattr(a.self, n.value, a.value);
    setattr(a.self, n.low, a.low);
    setattr(a.self, n.up, a.up);
    setattr(a.self, n.unit, a.unit);
    setattr(a.self, n.type, a._type);
    return none();
}

}  // namespace

MemberTable& parameter_members() {
    // The function-local static is built on first use, so the table exists before any registration
    // that reaches it through this function.
    static MemberTable table("Parameter");
    return table;
}

// Registers the `__init__` that `kParameterInit` names, the member sheet loading compares against.
TP_MEMBER(kParameterInit, parameter_members, 10,
          method<InitArgs, init>("__init__", "(self, name, desc='', value=None, low=None, up=None, unit='', _type='str')"));

}  // namespace tp
