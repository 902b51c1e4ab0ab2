// The zip archive under a workbook package, as the room sees it: its entries
// in order, their bytes, and a new archive made of entries copied from
// archives or given new bytes. The room reads and writes packages only
// through these interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tp::pkg {

class Archive {
public:
    virtual ~Archive() = default;
    virtual size_t size() const = 0;
    // The entry's name as stored.
    virtual const std::string& name(size_t index) const = 0;
    // The unpacked size the archive records for the entry.
    virtual uint64_t unpacked_size(size_t index) const = 0;
    // The entry's bytes, whole.
    virtual std::string read(size_t index) = 0;
    // Done reading: the file is let go (reading after it is an error).
    virtual void close() = 0;
};

class ArchiveWriter {
public:
    virtual ~ArchiveWriter() = default;
    // Entry `index` of `from`, as it is there.
    virtual void copy(Archive& from, size_t index) = 0;
    // Entry `index` of `from` (its name, date and compression) with new bytes.
    virtual void replace(Archive& from, size_t index, const std::string& data) = 0;
    // Completes the archive; without it nothing counts as written.
    virtual void finish() = 0;
};

}  // namespace tp::pkg
