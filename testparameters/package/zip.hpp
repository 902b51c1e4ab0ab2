// Zip archives as workbook packages hold them: the reader (end record, zip64
// records, central directory, entries streamed through an Inflater with a
// bound on their size and their CRC checked) and the writer (entries copied
// raw from a source archive, new ones packed through a Deflater, then the
// central directory).
//
// The room links no compression library: unpacking and packing raw deflate
// streams is the business of an Inflater and a Deflater that the caller
// hands in (the module's go through CPython's zlib module).
#pragma once

#include "package/error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tp::zip {

using pkg::Error;

// ---------------------------------------------------------------------------
// Byte sources and sinks

// Random-access bytes an archive is read from.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Fills `into` with the `n` bytes at `offset`; throws Error when they are
    // not all there.
    virtual void read_at(std::uint64_t offset, void* into, std::size_t n) const = 0;
};

// A file, open for as long as the source lives.
class FileSource final : public Source {
public:
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t size() const override { return size_; }
    void read_at(std::uint64_t offset, void* into, std::size_t n) const override;

private:
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
    mutable std::uint64_t position_ = 0;  // where the stream stands, to skip needless seeks
};

// Bytes in memory: either viewed (the caller keeps them alive and unchanged
// for as long as the source lives) or owned.
class MemorySource final : public Source {
public:
    MemorySource(const void* data, std::size_t size) : data_(static_cast<const char*>(data)), size_(size) {}
    explicit MemorySource(std::string bytes)
        : owned_(std::move(bytes)), data_(owned_.data()), size_(owned_.size()) {}
    MemorySource(const MemorySource&) = delete;
    MemorySource& operator=(const MemorySource&) = delete;

    std::uint64_t size() const override { return size_; }
    void read_at(std::uint64_t offset, void* into, std::size_t n) const override;

private:
    std::string owned_;
    const char* data_;
    std::size_t size_;
};

// Where a written archive goes, front to back.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const void* data, std::size_t n) = 0;
};

// A new file (an existing one is truncated). `close()` reports a failed
// flush; a sink destroyed unclosed closes quietly.
class FileSink final : public Sink {
public:
    explicit FileSink(const std::string& path);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void write(const void* data, std::size_t n) override;
    void close();

private:
    std::FILE* file_ = nullptr;
    std::string path_;
};

class StringSink final : public Sink {
public:
    void write(const void* data, std::size_t n) override { bytes.append(static_cast<const char*>(data), n); }
    std::string bytes;
};

// ---------------------------------------------------------------------------
// Compression, supplied by the caller

// Unpacks one raw deflate stream (no zlib or gzip wrapper) at a time, in
// steps of bounded output.
class Inflater {
public:
    virtual ~Inflater() = default;
    // Starts a new stream, dropping what is left of the previous one.
    virtual void begin() = 0;
    // Hands over the next piece of packed input. Called only after `step`
    // returned nothing while the stream had not ended, that is once the
    // previous piece is used up. The bytes stay as they are until the next
    // `give` or `begin`.
    virtual void give(const char* data, std::size_t n) = 0;
    // Unpacks at most `most` (> 0) bytes of the input given so far. The
    // result lives in the inflater until its next call. It is empty only
    // when the stream has ended or all the input given is used up. Invalid
    // data throws Error (without an entry name; the reader adds it).
    virtual std::string_view step(std::size_t most) = 0;
    // Whether the stream's last block has been unpacked.
    virtual bool ended() const = 0;
};

// Packs one raw deflate stream at a time.
class Deflater {
public:
    virtual ~Deflater() = default;
    // Starts a new stream at `level` (0 to 9, or -1 for the default).
    virtual void begin(int level) = 0;
    // Packs more input; returns the packed bytes ready so far (maybe none),
    // which live in the deflater until its next call.
    virtual std::string_view pack(const char* data, std::size_t n) = 0;
    // Ends the stream; returns the rest of the packed bytes.
    virtual std::string_view finish() = 0;
};

// ---------------------------------------------------------------------------
// Reading

enum : std::uint16_t {
    kStored = 0,
    kDeflated = 8,
};

enum : std::uint16_t {
    kFlagEncrypted = 0x0001,
    kFlagDescriptor = 0x0008,         // sizes and CRC follow the data
    kFlagPatched = 0x0020,
    kFlagStrongEncryption = 0x0040,
    kFlagUtf8 = 0x0800,               // name and comment are UTF-8
};

enum : std::uint8_t {
    kZip64Size = 1,
    kZip64Packed = 2,
    kZip64Offset = 4,
};

// One entry of the central directory, its fields as stored, the zip64 values
// already put in place of the 32-bit ones they stand for.
struct Entry {
    std::string name;  // bytes, UTF-8 when `flags & kFlagUtf8`
    std::uint16_t version_made_by = 20;
    std::uint16_t version_needed = 20;
    std::uint16_t flags = 0;
    std::uint16_t method = kDeflated;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
    std::uint32_t crc = 0;
    std::uint64_t packed_size = 0;
    std::uint64_t size = 0;
    std::uint16_t disk = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::string extra;    // central directory's extra fields, zip64 field included
    std::string comment;
    // Where the local header starts in the source (prepended bytes counted).
    std::uint64_t local_offset = 0;
    // Which of size, packed size and offset the central record held in its
    // zip64 field (kZip64* bits): a copy keeps them there.
    std::uint8_t zip64 = 0;

    bool encrypted() const { return (flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0; }
};

// Called with each piece of an entry's unpacked bytes in order.
using ChunkFn = std::function<void(const char* data, std::size_t n)>;

// An archive's directory, read once; its entries' bytes are read on demand.
// One thread at a time: reads move the source's position.
class Archive {
public:
    // Reads the end record and the central directory of `source`; throws
    // Error for what is no zip archive, or one that zipfile would refuse.
    explicit Archive(std::unique_ptr<Source> source);
    // Same over a file.
    static Archive open(const std::string& path);

    const Source& source() const { return *source_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::string& comment() const { return comment_; }
    // Bytes before the archive proper (a self-extractor's stub, say).
    std::uint64_t prepended() const { return shift_ > 0 ? (std::uint64_t)shift_ : 0; }
    // Where the central directory starts in the source.
    std::uint64_t central_offset() const { return central_offset_; }
    bool zip64() const { return zip64_; }

    // The entry of that name, ASCII letters compared without case as
    // workbook packages name their parts; null when there is none. Where
    // names differ only in case, one spelled exactly as asked wins, then
    // the later one (as for a name stored twice).
    const Entry* find(std::string_view name) const;
    // The same, throwing Error when there is none.
    const Entry& at(std::string_view name) const;

    // Streams the unpacked bytes of `entry` to `each` in pieces of at most
    // 256 KiB, then checks that they came to the declared size and CRC.
    // Throws Error naming the entry when its declared size passes `most`,
    // when it unpacks to more or fewer bytes than declared (stopping at
    // the first byte past it: nothing near a bomb's size is ever held),
    // when the CRC disagrees, when its data runs into the next entry, for
    // encrypted entries and methods other than stored and deflated. `each`
    // has had the bytes before a failure. `piece` (when not 0) makes the
    // pieces smaller, for a reader that wants only the first bytes.
    void read(const Entry& entry, Inflater& inflater, std::uint64_t most, const ChunkFn& each,
              std::size_t piece = 0) const;
    // The whole of the entry's unpacked bytes, at most `most` of them.
    std::string read_all(const Entry& entry, Inflater& inflater, std::uint64_t most) const;

    // Where the entry's packed data starts, after its local header (which is
    // checked against the central directory).
    std::uint64_t data_offset(const Entry& entry) const;
    // Where the entry's bytes end in the source: past its packed data and
    // its data descriptor, when it has one.
    std::uint64_t end_offset(const Entry& entry) const;
    // The extra fields of the entry's local header.
    std::string local_extra(const Entry& entry) const;

private:
    void read_end_record();
    void read_central_directory();
    std::uint64_t bound_of(const Entry& entry) const;
    struct LocalHeader {
        std::uint64_t data;     // where the packed data starts
        std::uint16_t extra_size;
    };
    LocalHeader local_header(const Entry& entry) const;

    std::unique_ptr<Source> source_;
    std::vector<Entry> entries_;
    std::string comment_;
    std::uint64_t central_offset_ = 0, central_size_ = 0;
    // What the offsets of the records are off by: the bytes prepended to the
    // archive (negative when its records claim more than the file holds).
    std::int64_t shift_ = 0;
    bool zip64_ = false;
    // ASCII-lowered name -> indexes of the entries of that name, in order.
    std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
    // Local header offsets in ascending order, for the overlap check.
    std::vector<std::uint64_t> starts_;
};

// ---------------------------------------------------------------------------
// Writing

// The fields of an entry written from unpacked bytes. `like(old)` keeps what
// still applies of an entry it replaces.
struct NewEntry {
    std::string name;
    std::uint16_t method = kDeflated;
    int level = -1;  // deflate level, -1 for the deflater's default
    std::uint16_t version_made_by = 20;
    std::uint16_t version_needed = 20;
    std::uint16_t flags = 0;  // kFlagUtf8 for a UTF-8 name that is not ASCII (`named` sets it)
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::string local_extra;    // without a zip64 field: the writer adds one when needed
    std::string central_extra;  // the same
    std::string comment;

    // A new entry of that name (UTF-8), the other fields as above.
    static NewEntry named(std::string name);
    // `old`'s name, method (deflated unless it was stored), times,
    // attributes, flags (but encryption and data descriptor), version made
    // by, extra fields and comment.
    static NewEntry like(const Entry& old, const Archive& from);
};

class Writer {
public:
    explicit Writer(Sink& out) : out_(out) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Copies `entry` of `from` byte for byte: its local header, packed data
    // and data descriptor; its central directory record keeps every field
    // but the offset (and the zip64 field that carries it).
    void copy(const Archive& from, const Entry& entry);
    // Writes an entry of `data` packed by `deflater` (which may be null for
    // a stored entry). Sizes and CRC go into the local header.
    void add(const NewEntry& entry, std::string_view data, Deflater* deflater);
    // The same for bytes that `produce` hands, piece by piece, to the
    // function it is given: a deflated entry's bytes are not held at all
    // (its sizes and CRC follow them in a data descriptor).
    void add_stream(const NewEntry& entry, const std::function<void(const ChunkFn&)>& produce, Deflater* deflater);
    // An entry whose bytes are packed already (by `entry.method`): `size`
    // unpacked bytes of CRC `crc`.
    void add_packed(const NewEntry& entry, std::string_view packed, std::uint32_t crc, std::uint64_t size);
    // Writes the central directory and end records (zip64 ones when the
    // counts or offsets need them). Nothing may be added after.
    void finish(std::string_view comment = {});

    std::uint64_t written() const { return offset_; }

private:
    void put(const void* data, std::size_t n);

    Sink& out_;
    std::uint64_t offset_ = 0;
    std::vector<Entry> central_;  // the records of the entries written, their offsets in this archive
    bool finished_ = false;
};

// One change that `rewrite` makes to a package.
struct Change {
    std::string name;       // replaces the entry of that name (compared as `find` does), or is added
    std::string_view data;  // the unpacked bytes; the caller keeps them alive during `rewrite`
    bool remove = false;    // drops the entry instead
    // Where an added entry goes: before the source's entry of that index
    // (npos: at the end). Added entries of one position keep their order.
    std::size_t before = npos;
    int level = -1;
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
};

// Writes `from` to `out` with `changes` made: the entries changed are packed
// anew (keeping what `NewEntry::like` keeps), every other entry is copied
// raw, the archive's comment is kept.
void rewrite(const Archive& from, Sink& out, const std::vector<Change>& changes, Deflater& deflater);

// "a/B.xml" and "A/b.XML" are one part name.
bool same_name(std::string_view a, std::string_view b);

}  // namespace tp::zip
