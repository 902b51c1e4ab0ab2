// The zip archive under a workbook package, as the room sees it: its entries
// in order, their bytes, and a new archive made of entries copied from
// archives or given new bytes. The room reads and writes packages only
// through these interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tp::pkg {

// Receives bytes piece by piece.
using Pieces = std::function<void(const char* data, size_t n)>;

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
    // The entry's bytes in order, piece by piece; none is held whole.
    virtual void read_pieces(size_t index, const Pieces& each) {
        const std::string all = read(index);
        each(all.data(), all.size());
    }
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
    // Entry `index` of `from` (its name, date and compression) with new
    // bytes that `produce` hands piece by piece to the function it is given.
    virtual void replace_stream(Archive& from, size_t index, const std::function<void(const Pieces&)>& produce) = 0;
    // A new entry of that name, its bytes handed over as by replace_stream.
    virtual void add_stream(const std::string& name, const std::function<void(const Pieces&)>& produce) = 0;
    // Completes the archive; without it nothing counts as written.
    virtual void finish() = 0;
};

}  // namespace tp::pkg
