// A cell's stored content as a Python object, as a read-only load of the
// workbook gives it: numbers int or float by their digits, booleans, texts
// and error texts as str, nothing as None.
#pragma once

#include "package/package.hpp"
#include "pyobj/ref.hpp"

#include <string>

namespace tp::cpython {

Ref stored_content(pkg::Kind kind, const std::string& value);

}  // namespace tp::cpython
