// The members of SheetParameters whose identity other code of the sheet asks
// about, so that a fast path stands in only for the module's own method.
#pragma once

#include "pyobj/members.hpp"

namespace tp {

extern const Member kSheetName, kSheetSetParameter, kSheetParseValue, kSheetLoad, kSheetSave;

}  // namespace tp
