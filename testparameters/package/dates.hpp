// Dates and times as workbooks store them: ISO 8601 texts (cells of type
// "d") and the serial numbers office programs count days with.
#pragma once

#include <string>

namespace tp::pkg {

// The serial number of the ISO 8601 text of a cell of type "d" (a date, a
// time, or both: YYYY-MM-DD, THH:MM[:SS[.fff]], Z), counted from the
// workbook's epoch (1900, with its 29 February, or 1904); false for any
// other text.
bool iso_serial(const std::string& s, bool date1904, double& out);

}  // namespace tp::pkg
