// Zip archives through CPython's zipfile module, as the package room's
// Archive and ArchiveWriter.
#pragma once

#include "package/archive.hpp"
#include "pyobj/ref.hpp"

#include <memory>

namespace tp::cpython {

// The archive at `path` (a path object or text), opened for reading.
std::unique_ptr<pkg::Archive> open_zip(PyObject* path);

// A new archive written at `path` (replacing what is there once finished).
class ZipWriter : public pkg::ArchiveWriter {
public:
    explicit ZipWriter(PyObject* path);
    ~ZipWriter() override;
    void copy(pkg::Archive& from, size_t index) override;
    void replace(pkg::Archive& from, size_t index, const std::string& data) override;
    void finish() override;

private:
    Ref zip_;
};

}  // namespace tp::cpython
