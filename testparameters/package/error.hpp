// The one error of the workbook-package room: an archive or a part that
// cannot be read as a workbook package (a damaged zip, XML that is not
// well-formed, a document type declaration). Its text names the file or the
// entry. It is a std::invalid_argument, which the module reports as
// ValueError.
#pragma once

#include <stdexcept>
#include <string>

namespace tp::pkg {

class Error : public std::invalid_argument {
public:
    // An error of the archive or the package as a whole.
    explicit Error(const std::string& what) : std::invalid_argument(what) {}
    // An error of one entry: the message reads "ENTRY: WHAT".
    Error(const std::string& entry, const std::string& what)
        : std::invalid_argument(entry + ": " + what), entry_(entry), bare_(what) {}

    // The entry named, empty for an error of the archive as a whole.
    const std::string& entry() const noexcept { return entry_; }
    // The message without the entry's name.
    const char* bare() const noexcept { return entry_.empty() ? what() : bare_.c_str(); }

private:
    std::string entry_, bare_;
};

// A package that the room's own writer cannot patch in place (a part in an
// encoding other than UTF-8, cells without positions): the caller writes it
// another way. Not an error of the file.
class Unpatchable : public std::runtime_error {
public:
    explicit Unpatchable(const std::string& what) : std::runtime_error(what) {}
};

// "<shown>: <part>: <what>"
[[noreturn]] inline void fail(const std::string& shown, const std::string& part, const std::string& what) {
    throw Error(shown + ": " + part + ": " + what);
}

}  // namespace tp::pkg
