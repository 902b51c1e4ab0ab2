// Parameter: the member the sheet's loading asks about (is the class's
// __init__ still the module's own?).
#pragma once

#include "pyobj/members.hpp"

namespace tp {

extern const Member kParameterInit;

}  // namespace tp
