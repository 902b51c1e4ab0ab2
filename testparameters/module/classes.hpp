// The three classes of the module, made from the member tables that their
// folders define (parameter/, sheet/, book/), each row beside its body.
#pragma once

#include "module/state.hpp"
#include "pyobj/members.hpp"

namespace tp {

MemberTable& parameter_members();  // parameter/parameter.cpp
MemberTable& sheet_members();      // sheet/table.cpp
MemberTable& book_members();       // book/book.cpp

// Builds Parameter, SheetParameters and BookParameters and binds them in the module.
void define_classes(PyObject* module);

}  // namespace tp
