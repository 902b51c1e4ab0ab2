// The one error of the workbook-package room: a part or an archive that
// cannot be read as a workbook package (not well-formed XML, a document type
// declaration, a damaged zip). Its text names the file and the part. It is a
// std::invalid_argument, which the module reports as ValueError.
#pragma once

#include <stdexcept>
#include <string>

namespace tp::pkg {

struct Error : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// "<shown>: <part>: <what>"
[[noreturn]] inline void fail(const std::string& shown, const std::string& part, const std::string& what) {
    throw Error(shown + ": " + part + ": " + what);
}

}  // namespace tp::pkg
