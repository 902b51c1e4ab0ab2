// The one exception type of the workbook-package room. The module turns it
// into a Python exception at its boundary, prefixed with the file's name.
#pragma once

#include <stdexcept>
#include <string>

namespace package {

class Error : public std::runtime_error {
public:
    // An error of the archive as a whole.
    explicit Error(const std::string& what) : std::runtime_error(what) {}
    // An error of one entry: the message reads "ENTRY: WHAT".
    Error(const std::string& entry, const std::string& what)
        : std::runtime_error(entry + ": " + what), entry_(entry), bare_(what) {}

    // The entry named, empty for an error of the archive as a whole.
    const std::string& entry() const noexcept { return entry_; }
    // The message without the entry's name.
    const char* bare() const noexcept { return entry_.empty() ? what() : bare_.c_str(); }

private:
    std::string entry_, bare_;
};

}  // namespace package
