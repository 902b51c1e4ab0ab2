// Packages of the package room over files named by Python path objects:
// read and written by the room's zip layer, inflated and deflated by
// CPython's zlib, parsed by pyexpat's expat.
#pragma once

#include "package/book_writer.hpp"
#include "package/package.hpp"
#include "pyobj/ref.hpp"

#include <memory>
#include <string>
#include <unordered_map>

namespace tp::cpython {

// `path` (str, bytes or path-like) as the file system's bytes.
std::string file_system_path(PyObject* path);

// The package in the zip archive at `path`; `shown` names it in messages.
// pkg::Error when it is no zip archive (or no file).
std::unique_ptr<pkg::Package> open_package(PyObject* path, std::string shown);

// The package at `path` and the room's own writer over it, as a save opens
// them; false, with nothing open, where the writer does not take the file:
// no zip archive, no workbook package (the library's open says what is
// wrong with it) or a file that cannot be opened (OSError).
bool open_for_writer(PyObject* path, std::string shown, std::unique_ptr<pkg::Package>& package,
                     std::unique_ptr<pkg::BookWriter>& writer);

// Writes `package` with `replacement` made (see Package::write) over the file
// at `path`, which may be the package's own file: the new archive is made
// first, the package let go, then the file (the same one, its owner and
// mode kept) is written.
void write_package(pkg::Package& package, const std::unordered_map<std::string, std::string>& replacement,
                   PyObject* path);

}  // namespace tp::cpython
