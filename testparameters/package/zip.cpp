// The zip reader and writer. Where archives are damaged or unusual, the
// reader accepts what CPython's zipfile module accepts, with the same bytes,
// and refuses the rest; on top of that it refuses entries whose data
// disagrees with their declared size.
#include "package/zip.hpp"

#include "package/crc32.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tp::zip {

namespace {

// Fixed lengths of the local header, central header, end record, zip64 end record and zip64
// locator, not counting the names, extra fields and comments that follow them.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
// The signature each record starts with, compared as a little-endian 32-bit value read by get32.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
// Header ID of the extra field that carries 64-bit sizes and offsets, both when reading and when
// writing.
constexpr std::uint16_t kZip64Field = 0x0001;
// A 32-bit size or offset equal to kMax32 defers to the zip64 field; kMax16 bounds the lengths of
// names, comments and extra fields.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr int kMaxVersionNeeded = 63;  // the newest format version whose records the reader knows

// Packed input is read, and unpacked output asked for, in pieces of these
// sizes: large enough that a call costs little beside the work it does,
// small enough to stay in the caches.
constexpr std::size_t kInputPiece = 64 * 1024;
// Also caps a piece size a caller passes to read.
constexpr std::size_t kOutputPiece = 256 * 1024;
// Used by Writer::copy for raw copies and by Writer::add to cut unpacked data into pieces for the
// deflater.
constexpr std::size_t kCopyPiece = 1024 * 1024;

// Little-endian decoding: the bytes 0x34, 0x12 give 0x1234.
std::uint16_t get16(const unsigned char* p) { return (std::uint16_t)(p[0] | p[1] << 8); }
std::uint32_t get32(const unsigned char* p) {
    return (std::uint32_t)p[0] | (std::uint32_t)p[1] << 8 | (std::uint32_t)p[2] << 16 | (std::uint32_t)p[3] << 24;
}
// The low 32-bit word comes first, as in every zip field.
std::uint64_t get64(const unsigned char* p) { return (std::uint64_t)get32(p) | (std::uint64_t)get32(p + 4) << 32; }

// Appends the low byte first; put32 and put64 are built on it, so every number written is
// little-endian.
void put16(std::string& out, std::uint16_t v) {
    const char b[2] = {(char)(v & 0xFF), (char)(v >> 8)};
    out.append(b, 2);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, (std::uint16_t)(v & 0xFFFF));
    put16(out, (std::uint16_t)(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, (std::uint32_t)(v & kMax32));
    put32(out, (std::uint32_t)(v >> 32));
}

// Views a string's bytes as unsigned so that get16 and friends see values 0 to 255.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Reads exactly n bytes or throws, because read_at throws on any short read; n of zero skips the
// read, so an empty field is fine even at the end of the source.
std::string read_string(const Source& source, std::uint64_t offset, std::size_t n) {
    std::string s(n, '\0');
    if (n) source.read_at(offset, &s[0], n);
    return s;
}

// True for the empty string.
bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Folds only ASCII letters; bytes of 0x80 and above stay as they are, so names differing only in
// non-ASCII case stay distinct.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + ('a' - 'A')) : c; }

// Key form for by_name_, so lookups ignore ASCII case.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// Whether `s` is UTF-8 as Python's strict decoder takes it: no overlong
// forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
    // The lead byte fixes how many continuation bytes follow; a lead outside C2 to DF, E0 to EF or
    // F0 to F4 fails at once, which rules out C0, C1 and F5 to FF.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more;
        // Only the second byte's range depends on the lead: after E0 it must be at least A0 and
        // after F0 at least 90, which rules out overlong forms; after ED it may be at most 9F,
        // which rules out surrogates; after F4 at most 8F, which rules out values past U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The lead and its continuation bytes must all be present: for a lead of E2 with only one
        // byte after it, end - p is 2 and more is 2, so the name is refused.
        if (end - p <= more) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int k = 2; k <= more; ++k)
            if ((p[k] & 0xC0) != 0x80) return false;
        p += more + 1;
    }
    return true;
}

// The extra fields `extra` without their zip64 field. A field that runs past
// the end is kept as it is, with what follows it.
std::string without_zip64(std::string_view extra) {
    // Each field is a 2-byte ID, a 2-byte length and that many bytes. For an extra holding a zip64
    // field of 8 data bytes and then a 4-byte field of another ID, the output is just the second
    // field's 8 bytes.
    std::string out;
    std::size_t at = 0;
    while (extra.size() - at >= 4) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(extra.data()) + at;
        const std::size_t field = 4 + get16(p + 2);
        // A field that overruns stops the walk; the append after the loop keeps it and everything
        // after it.
        if (field > extra.size() - at) break;
        if (get16(p) != kZip64Field) out.append(extra.data() + at, field);
        at += field;
    }
    // Also keeps a tail of fewer than 4 bytes that cannot hold a field header.
    out.append(extra.data() + at, extra.size() - at);
    return out;
}

// Only the header IDs are compared; each field's length serves just to step to the next one.
bool has_zip64(std::string_view extra) {
    std::size_t at = 0;
    while (extra.size() - at >= 4) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(extra.data()) + at;
        if (get16(p) == kZip64Field) return true;
        at += 4 + get16(p + 2);
    }
    return false;
}

std::string number(std::uint64_t n) { return std::to_string(n); }

// Runs `body`, giving an error without an entry (a short read of the source,
// an inflater's complaint) the entry's name.
template <class Body>
auto for_entry(const std::string& name, Body&& body) -> decltype(body()) {
    // An Error that already names an entry is rethrown as it is; an Error without one is replaced
    // by one naming this entry; any other exception passes through untouched.
    try {
        return body();
    } catch (const Error& e) {
        if (!e.entry().empty()) throw;
        throw Error(name, e.what());
    }
}

// 64-bit positioning of a C stream.
int seek(std::FILE* f, std::uint64_t offset, int whence) {
#if defined(_WIN32)
    // Converts to the platform's 64-bit offset type so that archives past 2 GiB can be positioned
    // in.
    return _fseeki64(f, (__int64)offset, whence);
#else
    return fseeko(f, (off_t)offset, whence);
#endif
}

std::uint64_t tell(std::FILE* f) {
#if defined(_WIN32)
    return (std::uint64_t)_ftelli64(f);
#else
    return (std::uint64_t)ftello(f);
#endif
}

}  // namespace

// Equal sizes and equal bytes after ASCII folding: "Data.XML" matches "data.xml", but non-ASCII
// bytes must match exactly.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Sources and sinks

FileSource::FileSource(const std::string& path) {
    // The size is learned by seeking to the end; position_ mirrors the stream's position, so
    // back-to-back reads skip the seek. A failed seek closes the file here, because a constructor
    // that throws never reaches the destructor.
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) throw Error(path + ": " + std::strerror(errno));
    if (seek(file_, 0, SEEK_END) != 0) {
        std::fclose(file_);
        throw Error(path + ": cannot find the file's size");
    }
    size_ = tell(file_);
    position_ = size_;
}

FileSource::~FileSource() {
    if (file_) std::fclose(file_);
}

// Written as n > size_ - offset so that offset + n cannot overflow: with size_ 100, offset 90 and
// n 20, 20 > 10 throws before any read.
void FileSource::read_at(std::uint64_t offset, void* into, std::size_t n) const {
    if (offset > size_ || n > size_ - offset)
        throw Error("archive truncated (" + number(n) + " bytes wanted at " + number(offset) + " of " +
                    number(size_) + ")");
    if (position_ != offset && seek(file_, offset, SEEK_SET) != 0) throw Error("cannot seek in the archive");
    position_ = offset;
    const std::size_t got = std::fread(into, 1, n, file_);
    // Advanced by what was actually read, even on a short read, so that position_ keeps matching
    // the stream.
    position_ += got;
    if (got != n) throw Error("archive truncated (a read came short)");
}

// The same bounds rule as FileSource, applied to the memory block held in data_ and size_.
void MemorySource::read_at(std::uint64_t offset, void* into, std::size_t n) const {
    if (offset > size_ || n > size_ - offset)
        throw Error("archive truncated (" + number(n) + " bytes wanted at " + number(offset) + " of " +
                    number(size_) + ")");
    if (n) std::memcpy(into, data_ + offset, n);
}

FileSink::FileSink(const std::string& path) : path_(path) {
    // "wb" empties an existing file, or creates it.
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) throw Error(path + ": " + std::strerror(errno));
}

FileSink::~FileSink() {
    if (file_) std::fclose(file_);
}

void FileSink::write(const void* data, std::size_t n) {
    if (!file_) throw Error(path_ + ": written after close");
    // A write of zero bytes skips fwrite and cannot fail.
    if (n && std::fwrite(data, 1, n, file_) != n) throw Error(path_ + ": " + std::strerror(errno));
}

void FileSink::close() {
    // Closing twice does nothing.
    if (!file_) return;
    std::FILE* f = file_;
    // Cleared before fclose, so a failed close is not retried by the destructor, and later writes
    // throw instead of using a closed stream.
    file_ = nullptr;
    if (std::fclose(f) != 0) throw Error(path_ + ": " + std::strerror(errno));
}

// ---------------------------------------------------------------------------
// Reading

Archive::Archive(std::unique_ptr<Source> source) : source_(std::move(source)) {
    // The order matters: read_end_record sets central_offset_, central_size_ and shift_, and
    // read_central_directory uses all three.
    read_end_record();
    read_central_directory();
}

Archive Archive::open(const std::string& path) { return Archive(std::make_unique<FileSource>(path)); }

// Finds the end record, then any zip64 end record, and from them works out where the central
// directory really starts and how far the stored offsets are shifted.
void Archive::read_end_record() {
    const std::uint64_t size = source_->size();
    if (size < kEndSize) throw Error("not a zip archive (" + number(size) + " bytes)");
    // The end record is followed by its comment, of at most 64 KiB.
    const std::uint64_t tail_start = size - std::min<std::uint64_t>(size, kEndSize + kMax16);
    const std::string tail = read_string(*source_, tail_start, (std::size_t)(size - tail_start));
    const unsigned char* t = bytes(tail);
    // The last record whose comment reaches the end of the file; failing
    // that, the last record at all (with bytes after its comment).
    std::size_t found = std::string::npos, last = std::string::npos;
    // Walks backward from the last place a whole 22-byte record fits, so the record nearest the
    // end of the file is checked first.
    for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
        if (get32(t + at) != kEndSignature) continue;
        if (last == std::string::npos) last = at;
        // The comment length at offset 20 must equal the bytes after the record: in a 100-byte
        // tail, a record at 78 with comment length 0 matches, since 100 - 78 - 22 is 0.
        if (get16(t + at + 20) == tail.size() - at - kEndSize) {
            found = at;
            break;
        }
    }
    if (found == std::string::npos) found = last;
    if (found == std::string::npos) throw Error("not a zip archive (no end of central directory record)");
    const unsigned char* end = t + found;
    const std::uint64_t end_at = tail_start + found;
    central_size_ = get32(end + 12);
    central_offset_ = get32(end + 16);
    // The comment is clipped to the bytes actually present after the record.
    const std::size_t comment_size = std::min<std::size_t>(get16(end + 20), tail.size() - found - kEndSize);
    comment_.assign(tail, found + kEndSize, comment_size);
    // The entry counts of the records are not used: as for zipfile, the
    // directory's size says where its records end.

    // The central directory ends where the zip64 end record starts, or the
    // end record when there is none.
    std::uint64_t directory_end = end_at;
    // A zip64 locator can only exist if there is room for one just before the end record.
    if (end_at >= kZip64LocatorSize) {
        unsigned char locator[kZip64LocatorSize];
        source_->read_at(end_at - kZip64LocatorSize, locator, sizeof locator);
        if (get32(locator) == kZip64LocatorSignature) {
            // The disk holding the zip64 end record must be disk 0, and the disk count at most 1.
            if (get32(locator + 4) != 0 || get32(locator + 16) > 1)
                throw Error("archives spanning several disks are not supported");
            // The zip64 end record stands right before its locator, unless it
            // carries extensible data; then the locator's offset finds it
            // (that offset leaves out any prepended bytes).
            const std::uint64_t locator_at = end_at - kZip64LocatorSize;
            // ~0 marks a missing first candidate when the locator sits too close to the file's
            // start to have a whole record before it.
            const std::uint64_t candidates[2] = {
                locator_at >= kZip64EndSize ? locator_at - kZip64EndSize : ~(std::uint64_t)0, get64(locator + 8)};
            for (std::uint64_t at : candidates) {
                // A candidate must leave a whole zip64 end record before the locator, and the
                // record's signature must match; otherwise the next candidate is tried.
                if (at == ~(std::uint64_t)0 || at > locator_at || locator_at - at < kZip64EndSize) continue;
                unsigned char record[kZip64EndSize];
                source_->read_at(at, record, sizeof record);
                if (get32(record) != kZip64EndSignature) continue;
                // The 64-bit directory size and offset replace those of the end record.
                central_size_ = get64(record + 40);
                central_offset_ = get64(record + 48);
                directory_end = at;
                zip64_ = true;
                break;
            }
        }
    }
    // The directory is taken to end just before the record found, so its declared size must fit
    // before that point.
    if (central_size_ > directory_end) throw Error("bad offset for central directory");
    const std::uint64_t start = directory_end - central_size_;
    // The difference between where the directory lies and where it claims to lie. Example: with
    // 100 bytes put in front of an archive whose directory claims offset 500 and size 200 and
    // whose end record sits at 800, start is 600 and shift_ is 100, which is then added to every
    // local offset.
    shift_ = (std::int64_t)(start - central_offset_);
    central_offset_ = start;
}

void Archive::read_central_directory() {
    // The whole directory is read in one call; the walk then stays in memory.
    const std::string directory = read_string(*source_, central_offset_, (std::size_t)central_size_);
    const unsigned char* d = bytes(directory);
    std::size_t at = 0;
    // Records are read until the directory's bytes are used up, so the entry counts never limit
    // the loop.
    while (at < directory.size()) {
        if (directory.size() - at < kCentralHeaderSize) throw Error("truncated central directory");
        const unsigned char* r = d + at;
        if (get32(r) != kCentralSignature) throw Error("bad signature in the central directory");
        Entry e;
        e.version_made_by = get16(r + 4);
        e.version_needed = get16(r + 6);
        e.flags = get16(r + 8);
        e.method = get16(r + 10);
        e.dos_time = get16(r + 12);
        e.dos_date = get16(r + 14);
        e.crc = get32(r + 16);
        e.packed_size = get32(r + 20);
        e.size = get32(r + 24);
        const std::size_t name_size = get16(r + 28), extra_size = get16(r + 30), comment_size = get16(r + 32);
        e.disk = get16(r + 34);
        e.internal_attributes = get16(r + 36);
        e.external_attributes = get32(r + 38);
        // Kept apart from the entry because the zip64 field may replace it before shift_ is added.
        std::uint64_t offset = get32(r + 42);
        at += kCentralHeaderSize;
        // A record running past the directory's end is cut there, as zipfile
        // reads it.
        auto take = [&](std::string& field, std::size_t n) {
            n = std::min(n, directory.size() - at);
            field.assign(directory, at, n);
            at += n;
        };
        take(e.name, name_size);
        take(e.extra, extra_size);
        take(e.comment, comment_size);

        // Names without the UTF-8 flag are not checked.
        if ((e.flags & kFlagUtf8) && !valid_utf8(e.name)) throw Error(e.name, "name is not UTF-8");
        // Only the low byte holds the version: 0x0314 gives 20, which is within kMaxVersionNeeded.
        if ((e.version_needed & 0xFF) > kMaxVersionNeeded)
            throw Error(e.name, "needs zip version " + number((e.version_needed & 0xFF) / 10) + "." +
                                    number((e.version_needed & 0xFF) % 10));
        // Extra fields, the zip64 one holding in order those of size, packed
        // size and offset whose 32-bit fields are all ones.
        const unsigned char* x = bytes(e.extra);
        // Stops when fewer than 4 bytes are left; a field whose length overruns what is left
        // throws.
        for (std::size_t f = 0; e.extra.size() - f >= 4;) {
            const std::size_t type = get16(x + f), length = get16(x + f + 2);
            if (length + 4 > e.extra.size() - f) throw Error(e.name, "corrupt extra field " + number(type));
            if (type == kZip64Field) {
                const unsigned char* v = x + f + 4;
                std::size_t left = length;
                // Only fields whose 32-bit value is kMax32 take 8 bytes, in the order size, packed
                // size, offset. With size and offset both kMax32 and the packed size small, the
                // field needs 16 bytes: the first 8 give the size and the next 8 the offset. The
                // bit set in e.zip64 keeps a second zip64 field from supplying the same value
                // again; the bits also tell finish to keep these values in a zip64 field.
                auto take = [&](std::uint64_t& field, std::uint8_t bit, const char* what) {
                    if (field != kMax32 || (e.zip64 & bit)) return;
                    if (left < 8) throw Error(e.name, std::string("corrupt zip64 extra field (no ") + what + ")");
                    field = get64(v);
                    v += 8;
                    left -= 8;
                    e.zip64 |= bit;
                };
                take(e.size, kZip64Size, "size");
                take(e.packed_size, kZip64Packed, "packed size");
                take(offset, kZip64Offset, "offset");
            }
            f += 4 + length;
        }
        // Signed, so a shift that would put the header before the file's start is caught.
        const std::int64_t local = (std::int64_t)offset + shift_;
        if (local < 0) throw Error(e.name, "bad local header offset");
        e.local_offset = (std::uint64_t)local;

        // Entries whose names differ only in ASCII case share one key; the list keeps their
        // indices in directory order.
        by_name_[lowered(e.name)].push_back(entries_.size());
        // Sorted after the loop so that bound_of can binary-search it.
        starts_.push_back(e.local_offset);
        entries_.push_back(std::move(e));
    }
    std::sort(starts_.begin(), starts_.end());
}

// Among the entries matching ignoring case, returns the last with the exact name, and failing that
// the last match at all. For entries "A.txt", "a.txt", "A.txt", both find("A.txt") and
// find("A.TXT") return the third.
const Entry* Archive::find(std::string_view name) const {
    auto it = by_name_.find(lowered(name));
    if (it == by_name_.end()) return nullptr;
    for (auto i = it->second.rbegin(); i != it->second.rend(); ++i)
        if (entries_[*i].name == name) return &entries_[*i];
    return &entries_[it->second.back()];
}

const Entry& Archive::at(std::string_view name) const {
    const Entry* e = find(name);
    if (!e) throw Error(std::string(name), "no such entry in the archive");
    return *e;
}

// The first local header that starts strictly after this one, or the directory's start if that
// comes first; entries sharing an offset are not each other's bound.
std::uint64_t Archive::bound_of(const Entry& entry) const {
    auto next = std::upper_bound(starts_.begin(), starts_.end(), entry.local_offset);
    return next == starts_.end() ? central_offset_ : std::min(*next, central_offset_);
}

// Checks the local header against the central record and returns where the data starts and the
// length of the local extra field, so that data_offset, local_extra and end_offset all rest on the
// same checks.
Archive::LocalHeader Archive::local_header(const Entry& entry) const {
    return for_entry(entry.name, [&] {
        unsigned char h[kLocalHeaderSize];
        if (entry.local_offset >= central_offset_) throw Error(entry.name, "local header past the central directory");
        source_->read_at(entry.local_offset, h, sizeof h);
        if (get32(h) != kLocalSignature) throw Error(entry.name, "bad local header signature");
        const std::uint16_t flags = get16(h + 6), name_size = get16(h + 26), extra_size = get16(h + 28);
        const std::string name = read_string(*source_, entry.local_offset + kLocalHeaderSize, name_size);
        // A name with identical bytes passes even if the UTF-8 flags differ, as long as it is pure
        // ASCII.
        const bool differ = name != entry.name ||
                            (((flags ^ entry.flags) & kFlagUtf8) && !is_ascii(name));
        if (differ) throw Error(entry.name, "local header names it \"" + name + "\"");
        const std::uint64_t data = entry.local_offset + kLocalHeaderSize + name_size + extra_size;
        const std::uint64_t bound = bound_of(entry);
        // The packed data must end by the bound; the check is written as a subtraction so it
        // cannot overflow. Example: a header at 0 with a 5-byte name and no extra puts the data at
        // 35; with the next header at 135, at most 100 packed bytes fit.
        if (data > bound || entry.packed_size > bound - data)
            throw Error(entry.name, "its data overlaps the next entry or the central directory (possible zip bomb)");
        return LocalHeader{data, extra_size};
    });
}

std::uint64_t Archive::data_offset(const Entry& entry) const { return local_header(entry).data; }

// The local extra field lies just before the data, so its offset is derived from data -
// extra_size.
std::string Archive::local_extra(const Entry& entry) const {
    const LocalHeader h = local_header(entry);
    return for_entry(entry.name, [&] { return read_string(*source_, h.data - h.extra_size, h.extra_size); });
}

// Where the entry's bytes end, data descriptor included; Writer::copy copies from the local header
// up to here.
std::uint64_t Archive::end_offset(const Entry& entry) const {
    const LocalHeader h = local_header(entry);
    const std::uint64_t data_end = h.data + entry.packed_size;
    if (!(entry.flags & kFlagDescriptor)) return data_end;
    // A descriptor may start with a signature and holds 4- or 8-byte sizes
    // (8 by custom when the local header has a zip64 field). Its length is
    // that of the reading that agrees with the central directory; where both
    // agree (small values, zeros after them), the one that ends where the
    // next entry starts.
    const bool wide_first = has_zip64(local_extra(entry));
    const std::uint64_t bound = bound_of(entry);
    // At most 24 bytes: a 4-byte signature, the CRC and two 8-byte sizes. local_header has already
    // made sure data_end is not past the bound.
    const std::uint64_t room = std::min<std::uint64_t>(bound - data_end, 24);
    // Zeroed so that bytes beyond room read as zeros rather than leftovers.
    unsigned char d[24] = {};
    for_entry(entry.name, [&] { source_->read_at(data_end, d, (std::size_t)room); });
    const std::size_t skip = (room >= 4 && get32(d) == kDescriptorSignature) ? 4 : 0;
    std::uint64_t found = 0;
    // Tries the reading that wide_first prefers first. Lengths come to 12 bytes (narrow) or 20
    // bytes (wide), plus 4 with a signature; with a signature, a narrow descriptor takes 16 bytes
    // and a wide one 24.
    for (int k = 0; k < 2; ++k) {
        const bool wide = (k == 0) == wide_first;
        const std::size_t length = skip + 4 + (wide ? 16 : 8);
        if (length > room) continue;
        const unsigned char* v = d + skip;
        const std::uint64_t packed = wide ? get64(v + 4) : get32(v + 4);
        const std::uint64_t size = wide ? get64(v + 12) : get32(v + 8);
        if (get32(v) != entry.crc || packed != entry.packed_size || size != entry.size) continue;
        // A reading that ends exactly at the next header or the directory wins at once.
        if (data_end + length == bound) return bound;
        // Otherwise the first reading that agrees is kept.
        if (!found) found = data_end + length;
    }
    if (!found) throw Error(entry.name, "its data descriptor disagrees with the central directory");
    return found;
}

void Archive::read(const Entry& entry, Inflater& inflater, std::uint64_t most, const ChunkFn& each,
                   std::size_t piece_size) const {
    // A piece_size of zero means the default; larger values are capped at kOutputPiece.
    const std::size_t output_piece = piece_size ? std::min(piece_size, kOutputPiece) : kOutputPiece;
    // All refusals come before any data is read or handed to each.
    if (entry.flags & (kFlagEncrypted | kFlagStrongEncryption))
        throw Error(entry.name, "unsupported: the entry is encrypted");
    if (entry.flags & kFlagPatched) throw Error(entry.name, "unsupported: compressed patched data");
    if (entry.method != kStored && entry.method != kDeflated)
        throw Error(entry.name, "unsupported compression method " + number(entry.method));
    if (entry.size > most)
        throw Error(entry.name, "declares " + number(entry.size) + " bytes, more than the " + number(most) + " accepted");
    if (entry.method == kStored && entry.packed_size != entry.size)
        throw Error(entry.name, "sizes disagree: stored " + number(entry.packed_size) + " bytes, declared " +
                                    number(entry.size));
    std::uint64_t at = data_offset(entry);
    std::uint64_t left = entry.packed_size;
    std::uint64_t produced = 0;
    Crc32 crc;
    // Stored data is output as it is read, so it uses the output piece size; deflated input uses
    // the input piece size. Either way the buffer is no larger than the packed size, and is empty
    // for an empty entry.
    std::string piece(std::min<std::uint64_t>(left, entry.method == kStored ? output_piece : kInputPiece), '\0');
    for_entry(entry.name, [&] {
        // A stored entry's packed and unpacked sizes were checked equal above, so copying the
        // packed bytes yields exactly the declared size.
        if (entry.method == kStored) {
            while (left) {
                const std::size_t n = (std::size_t)std::min<std::uint64_t>(left, piece.size());
                source_->read_at(at, &piece[0], n);
                at += n;
                left -= n;
                crc.update(piece.data(), n);
                produced += n;
                each(piece.data(), n);
            }
            return;
        }
        // Resets the inflater, so one inflater can serve each entry in turn.
        inflater.begin();
        for (;;) {
            // One byte more than is left of the declared size, to see it passed.
            const std::size_t most_out = (std::size_t)std::min<std::uint64_t>(output_piece, entry.size - produced + 1);
            const std::string_view out = inflater.step(most_out);
            if (!out.empty()) {
                produced += out.size();
                if (produced > entry.size)
                    throw Error(entry.name, "unpacks to more than its declared " + number(entry.size) + " bytes");
                crc.update(out.data(), out.size());
                each(out.data(), out.size());
                // Output is drained before more input is given, which keeps the inflater's
                // buffered output small.
                continue;
            }
            // Packed bytes after the stream's end are ignored, and a stream
            // cut short is judged by its size and CRC, as zipfile does.
            if (inflater.ended() || !left) break;
            const std::size_t n = (std::size_t)std::min<std::uint64_t>(left, piece.size());
            source_->read_at(at, &piece[0], n);
            at += n;
            left -= n;
            inflater.give(piece.data(), n);
        }
    });
    // Checked after the loop, so a stream that ended early or a packed input that ran out both
    // show up here as a short count.
    if (produced != entry.size)
        throw Error(entry.name, "unpacks to " + number(produced) + " bytes, not the declared " + number(entry.size));
    if (crc.value() != entry.crc) throw Error(entry.name, "bad CRC-32");
}

// The reservation is skipped when the size is over most, because read throws before producing
// anything in that case.
std::string Archive::read_all(const Entry& entry, Inflater& inflater, std::uint64_t most) const {
    std::string out;
    if (entry.size <= most) out.reserve((std::size_t)entry.size);
    read(entry, inflater, most, [&](const char* data, std::size_t n) { out.append(data, n); });
    return out;
}

// ---------------------------------------------------------------------------
// Writing

NewEntry NewEntry::named(std::string name) {
    // The UTF-8 flag is set only for names with a byte of 0x80 or above.
    NewEntry e;
    if (!is_ascii(name)) e.flags |= kFlagUtf8;
    e.name = std::move(name);
    return e;
}

// Builds an entry that keeps an old entry's name, times, attributes, extra fields and comment;
// methods other than stored become deflated. The zip64 fields are dropped, because add_packed and
// finish write fresh ones.
NewEntry NewEntry::like(const Entry& old, const Archive& from) {
    NewEntry e;
    e.name = old.name;
    e.method = old.method == kStored ? kStored : kDeflated;
    e.flags = old.flags & ~(kFlagEncrypted | kFlagStrongEncryption | kFlagDescriptor | kFlagPatched);
    if (old.method != e.method) e.flags &= ~0x0006;  // the deflate options of another method's bits
    e.version_made_by = old.version_made_by;
    // The old version needed stays only when the method is unchanged.
    e.version_needed = old.method == e.method ? old.version_needed : 20;
    e.dos_time = old.dos_time;
    e.dos_date = old.dos_date;
    e.internal_attributes = old.internal_attributes;
    e.external_attributes = old.external_attributes;
    e.local_extra = without_zip64(from.local_extra(old));
    e.central_extra = without_zip64(old.extra);
    e.comment = old.comment;
    return e;
}

// offset_ counts every byte written, and gives each new entry's local offset and the directory's
// start.
void Writer::put(const void* data, std::size_t n) {
    out_.write(data, n);
    offset_ += n;
}

// Copies the local header, data and any descriptor byte for byte. The central record stays the old
// one with only its offset changed, so its sizes, CRC, extra field and zip64 bits carry over into
// finish.
void Writer::copy(const Archive& from, const Entry& entry) {
    if (finished_) throw Error(entry.name, "written after the central directory");
    const std::uint64_t start = entry.local_offset, end = from.end_offset(entry);
    Entry record = entry;
    record.local_offset = offset_;
    // Sized to the smaller of the span and kCopyPiece.
    std::string piece((std::size_t)std::min<std::uint64_t>(end - start, kCopyPiece), '\0');
    for_entry(entry.name, [&] {
        for (std::uint64_t at = start; at < end;) {
            const std::size_t n = (std::size_t)std::min<std::uint64_t>(end - at, piece.size());
            from.source().read_at(at, &piece[0], n);
            put(piece.data(), n);
            at += n;
        }
    });
    central_.push_back(std::move(record));
}

void Writer::add(const NewEntry& entry, std::string_view data, Deflater* deflater) {
    if (entry.method != kDeflated && entry.method != kStored)
        throw Error(entry.name, "unsupported compression method " + number(entry.method));
    // A stored entry's data is its own packed form, with the CRC taken over it.
    if (entry.method == kStored) return add_packed(entry, data, crc32(0, data.data(), data.size()), data.size());
    if (!deflater) throw Error(entry.name, "no deflater for a deflated entry");
    std::string packed;
    for_entry(entry.name, [&] {
        deflater->begin(entry.level);
        // The data is fed in kCopyPiece pieces; the packed result is held in memory whole, so
        // add_packed can write its sizes into the local header.
        for (std::size_t at = 0; at < data.size(); at += kCopyPiece) {
            const std::string_view out = deflater->pack(data.data() + at, std::min(data.size() - at, kCopyPiece));
            packed.append(out.data(), out.size());
        }
        const std::string_view rest = deflater->finish();
        packed.append(rest.data(), rest.size());
    });
    add_packed(entry, packed, crc32(0, data.data(), data.size()), data.size());
}

// The checks on name and comment length and on the finished state come before produce is called,
// so a refused entry writes nothing.
void Writer::add_stream(const NewEntry& entry, const std::function<void(const ChunkFn&)>& produce, Deflater* deflater) {
    if (finished_) throw Error(entry.name, "written after the central directory");
    if (entry.name.size() > kMax16) throw Error(entry.name.substr(0, 200) + "...", "name too long");
    if (entry.comment.size() > kMax16) throw Error(entry.name, "comment too long");
    if (entry.method != kDeflated && entry.method != kStored)
        throw Error(entry.name, "unsupported compression method " + number(entry.method));
    if (entry.method == kDeflated && !deflater) throw Error(entry.name, "no deflater for a deflated entry");
    // Stored data is collected whole, so its sizes and CRC can go into the local header through
    // add_packed.
    if (entry.method == kStored) {
        std::string data;
        Crc32 crc;
        for_entry(entry.name, [&] { produce([&](const char* d, std::size_t n) { data.append(d, n); }); });
        crc.update(data.data(), data.size());
        return add_packed(entry, data, crc.value(), data.size());
    }
    // Neither the unpacked nor the packed bytes are held: they pass through
    // piece by piece, and a data descriptor after them gives their sizes and CRC.
    Entry record;
    record.name = entry.name;
    record.version_made_by = entry.version_made_by;
    record.version_needed = std::max<std::uint16_t>(entry.version_needed, 20);
    record.flags = (entry.flags & ~(kFlagEncrypted | kFlagStrongEncryption | kFlagPatched)) | kFlagDescriptor;
    record.method = entry.method;
    record.dos_time = entry.dos_time;
    record.dos_date = entry.dos_date;
    record.internal_attributes = entry.internal_attributes;
    record.external_attributes = entry.external_attributes;
    record.extra = without_zip64(entry.central_extra);
    record.comment = entry.comment;
    record.local_offset = offset_;
    // Only the local extra is checked against kMax16 here; the central one is checked in finish.
    const std::string local_extra = without_zip64(entry.local_extra);
    if (local_extra.size() > kMax16) throw Error(entry.name, "extra fields too long");
    std::string header;
    put32(header, kLocalSignature);
    put16(header, record.version_needed);
    put16(header, record.flags);
    put16(header, record.method);
    put16(header, record.dos_time);
    put16(header, record.dos_date);
    put32(header, 0);
    put32(header, 0);
    put32(header, 0);
    put16(header, (std::uint16_t)entry.name.size());
    put16(header, (std::uint16_t)local_extra.size());
    header += entry.name;
    header += local_extra;
    put(header.data(), header.size());
    Crc32 crc;
    std::uint64_t size = 0, packed = 0;
    for_entry(entry.name, [&] {
        deflater->begin(entry.level);
        // Each piece is counted, checked and packed as it arrives, and its packed output is
        // written at once.
        produce([&](const char* data, std::size_t n) {
            crc.update(data, n);
            size += n;
            const std::string_view out = deflater->pack(data, n);
            put(out.data(), out.size());
            packed += out.size();
        });
        const std::string_view rest = deflater->finish();
        put(rest.data(), rest.size());
        packed += rest.size();
    });
    // The sizes are known only after the data is written, and the descriptor holds them in 32
    // bits, so larger ones are refused here.
    if (size >= kMax32 || packed >= kMax32) throw Error(entry.name, "a part of 4 GiB or more is not written");
    // Signature, CRC, packed size, size: 16 bytes, the narrow form that end_offset tries with a
    // signature.
    std::string descriptor;
    put32(descriptor, kDescriptorSignature);
    put32(descriptor, crc.value());
    put32(descriptor, (std::uint32_t)packed);
    put32(descriptor, (std::uint32_t)size);
    put(descriptor.data(), descriptor.size());
    record.crc = crc.value();
    record.packed_size = packed;
    record.size = size;
    central_.push_back(std::move(record));
}

// Writes the local header and the packed bytes at once, and queues the central record for finish.
void Writer::add_packed(const NewEntry& entry, std::string_view packed, std::uint32_t crc, std::uint64_t size) {
    if (finished_) throw Error(entry.name, "written after the central directory");
    Entry record;
    record.name = entry.name;
    record.version_made_by = entry.version_made_by;
    record.flags = entry.flags & ~(kFlagEncrypted | kFlagStrongEncryption | kFlagDescriptor | kFlagPatched);
    record.method = entry.method;
    record.dos_time = entry.dos_time;
    record.dos_date = entry.dos_date;
    record.crc = crc;
    record.packed_size = packed.size();
    record.size = size;
    record.internal_attributes = entry.internal_attributes;
    record.external_attributes = entry.external_attributes;
    record.extra = entry.central_extra;
    record.comment = entry.comment;
    record.local_offset = offset_;

    // Example: an unpacked size of 5,000,000,000 is at least kMax32, so both 32-bit header fields
    // become kMax32 and the zip64 field holds the real sizes.
    const bool zip64 = record.size >= kMax32 || record.packed_size >= kMax32;
    record.version_needed = std::max<std::uint16_t>(entry.version_needed, zip64 ? 45 : 20);
    std::string local_extra = without_zip64(entry.local_extra);
    // The local zip64 field always carries both sizes, unpacked first, put in front of the other
    // extra fields.
    if (zip64) {
        std::string field;
        put16(field, kZip64Field);
        put16(field, 16);
        put64(field, record.size);
        put64(field, record.packed_size);
        local_extra = field + local_extra;
    }
    if (local_extra.size() > kMax16) throw Error(entry.name, "extra fields too long");
    std::string header;
    header.reserve(kLocalHeaderSize + entry.name.size() + local_extra.size());
    put32(header, kLocalSignature);
    put16(header, record.version_needed);
    put16(header, record.flags);
    put16(header, record.method);
    put16(header, record.dos_time);
    put16(header, record.dos_date);
    put32(header, record.crc);
    put32(header, zip64 ? kMax32 : (std::uint32_t)record.packed_size);
    put32(header, zip64 ? kMax32 : (std::uint32_t)record.size);
    put16(header, (std::uint16_t)entry.name.size());
    put16(header, (std::uint16_t)local_extra.size());
    header += entry.name;
    header += local_extra;
    put(header.data(), header.size());
    put(packed.data(), packed.size());
    central_.push_back(std::move(record));
}

// Writes one central record per queued entry, in the order they were written, then the end
// records; the archive takes no more entries after this.
void Writer::finish(std::string_view comment) {
    if (finished_) throw Error("the archive is finished already");
    if (comment.size() > kMax16) throw Error("archive comment too long");
    finished_ = true;
    const std::uint64_t directory_start = offset_;
    std::string record;
    for (const Entry& e : central_) {
        // Values too large for their 32-bit field go into the zip64 field, so
        // do those that the source kept there.
        const bool big_size = e.size >= kMax32 || (e.zip64 & kZip64Size);
        const bool big_packed = e.packed_size >= kMax32 || (e.zip64 & kZip64Packed);
        const bool big_offset = e.local_offset >= kMax32 || (e.zip64 & kZip64Offset);
        std::string extra;
        if (big_size || big_packed || big_offset) {
            put16(extra, kZip64Field);
            // The length counts 8 bytes per value held: with only the offset too large, it is 8.
            put16(extra, (std::uint16_t)(8 * (big_size + big_packed + big_offset)));
            if (big_size) put64(extra, e.size);
            if (big_packed) put64(extra, e.packed_size);
            if (big_offset) put64(extra, e.local_offset);
        }
        extra += without_zip64(e.extra);
        if (extra.size() > kMax16) throw Error(e.name, "extra fields too long");
        std::uint16_t needed = e.version_needed;
        // Only the low byte is raised; the high byte is kept.
        if ((big_size || big_packed || big_offset) && (needed & 0xFF) < 45)
            needed = (std::uint16_t)((needed & 0xFF00) | 45);
        record.clear();
        put32(record, kCentralSignature);
        put16(record, e.version_made_by);
        put16(record, needed);
        put16(record, e.flags);
        put16(record, e.method);
        put16(record, e.dos_time);
        put16(record, e.dos_date);
        put32(record, e.crc);
        put32(record, big_packed ? kMax32 : (std::uint32_t)e.packed_size);
        put32(record, big_size ? kMax32 : (std::uint32_t)e.size);
        put16(record, (std::uint16_t)e.name.size());
        put16(record, (std::uint16_t)extra.size());
        put16(record, (std::uint16_t)e.comment.size());
        put16(record, 0);  // disk number
        put16(record, e.internal_attributes);
        put32(record, e.external_attributes);
        put32(record, big_offset ? kMax32 : (std::uint32_t)e.local_offset);
        record += e.name;
        record += extra;
        record += e.comment;
        put(record.data(), record.size());
    }
    const std::uint64_t count = central_.size(), directory_size = offset_ - directory_start;
    record.clear();
    // A zip64 end record and locator are written when the count reaches kMax16 or the directory's
    // size or start reaches kMax32.
    const bool zip64 = count >= kMax16 || directory_size >= kMax32 || directory_start >= kMax32;
    if (zip64) {
        const std::uint64_t zip64_end = offset_;
        put32(record, kZip64EndSignature);
        // The record's size field leaves out its first 12 bytes, the signature and the field
        // itself.
        put64(record, kZip64EndSize - 12);
        put16(record, 45);  // version made by
        put16(record, 45);  // version needed
        put32(record, 0);   // this disk
        put32(record, 0);   // the directory's disk
        put64(record, count);
        put64(record, count);
        put64(record, directory_size);
        put64(record, directory_start);
        put32(record, kZip64LocatorSignature);
        put32(record, 0);
        // The locator points at the zip64 end record, written just before it in record.
        put64(record, zip64_end);
        put32(record, 1);  // disks
    }
    put32(record, kEndSignature);
    // Both disk numbers are zero.
    put16(record, 0);
    put16(record, 0);
    // Counts and positions too large for their fields are capped, since the zip64 record holds the
    // real values.
    put16(record, (std::uint16_t)std::min<std::uint64_t>(count, kMax16));
    put16(record, (std::uint16_t)std::min<std::uint64_t>(count, kMax16));
    put32(record, (std::uint32_t)std::min<std::uint64_t>(directory_size, kMax32));
    put32(record, (std::uint32_t)std::min<std::uint64_t>(directory_start, kMax32));
    put16(record, (std::uint16_t)comment.size());
    record.append(comment.data(), comment.size());
    put(record.data(), record.size());
}

// Copies the archive to out with changes applied. Each change is matched to an entry through find,
// with the same case rules; a removal with no match throws, and any other unmatched change becomes
// a new entry. When two changes match one entry, the later one is used.
void rewrite(const Archive& from, Sink& out, const std::vector<Change>& changes, Deflater& deflater) {
    const std::vector<Entry>& entries = from.entries();
    std::vector<const Change*> changed(entries.size(), nullptr);
    std::vector<const Change*> added;
    for (const Change& c : changes) {
        const Entry* e = from.find(c.name);
        if (e) {
            changed[(std::size_t)(e - entries.data())] = &c;
        } else if (c.remove) {
            throw Error(c.name, "no such entry to remove");
        } else {
            added.push_back(&c);
        }
    }
    Writer writer(out);
    auto add_new = [&](const Change& c) {
        NewEntry e = NewEntry::named(c.name);
        e.level = c.level;
        writer.add(e, c.data, &deflater);
    };
    // New entries whose before equals i are written just ahead of entry i, in the order of
    // changes; unchanged entries are copied raw, changed ones are packed again with their old
    // metadata, and removed ones are skipped.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (const Change* c : added)
            if (c->before == i) add_new(*c);
        if (!changed[i]) {
            writer.copy(from, entries[i]);
        } else if (!changed[i]->remove) {
            NewEntry e = NewEntry::like(entries[i], from);
            e.level = changed[i]->level;
            writer.add(e, changed[i]->data, &deflater);
        }
    }
    // New entries whose before is past the last index go at the end.
    for (const Change* c : added)
        if (c->before >= entries.size()) add_new(*c);
    // The old archive comment is kept.
    writer.finish(from.comment());
}

}  // namespace tp::zip
