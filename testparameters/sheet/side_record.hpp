// The one record the module keeps of each table beside the table's own
// attributes (TableRecord, module/state.hpp): what its name look-ups and
// sheet_name() remembered, and what its last load read. It lives while the
// table does: a weak reference to the table drops it, so the table's
// attributes stay its parameters alone and a dead table's address may be
// reused safely.
#pragma once

#include "module/state.hpp"

namespace tp::sheet {

// The record of `table`; with `make`, made when missing. Null when there is
// none, or the table takes no weak references (it is never remembered).
TableRecord* side_record(const Call& c, PyObject* table, bool make);

}  // namespace tp::sheet
