// CPython's codecs bound to the package room: the room parses XML through a
// table of expat functions, and the interpreter's pyexpat module hands out
// its own through a capsule.
#pragma once

#include "package/expat.hpp"

namespace tp::cpython {

// pyexpat's table of expat functions, checked once against the layout the
// room was built for (ImportError when it is not that table).
const expat::CAPI& expat_table();

}  // namespace tp::cpython
