/*
 * Adapts the zip layer to the package's Archive and ArchiveWriter interfaces. Reads go through the
 * owned inflater and are bounded by kMaxPartSize. They are refused once `close` has run. When the
 * source archive is itself a ZipArchive, the writer copies unchanged entries raw and builds
 * replaced ones with `NewEntry::like`. Any other archive gets fresh entries from
 * `NewEntry::named`, and its bytes are packed anew.
 */
#include "package/zip_archive.hpp"

namespace tp::pkg {

ZipArchive::ZipArchive(std::unique_ptr<zip::Source> source, std::unique_ptr<zip::Inflater> inflater)
    : zip_(std::move(source)), inflater_(std::move(inflater)) {}

std::unique_ptr<ZipArchive> ZipArchive::open(const std::string& path, std::unique_ptr<zip::Inflater> inflater) {
    return std::unique_ptr<ZipArchive>(
        new ZipArchive(std::unique_ptr<zip::Source>(new zip::FileSource(path)), std::move(inflater)));
}

std::string ZipArchive::read(size_t index) {
    // The entry is fetched before the closed check so the error can name the part; `index` must be
    // below `size()`.
    const zip::Entry& entry = zip_.entries()[index];
    if (closed_) throw Error(entry.name, "the archive is closed");
    // Throws Error naming the entry when it declares or unpacks to more than 2 GiB.
    return zip_.read_all(entry, *inflater_, kMaxPartSize);
}

void ZipArchive::read_pieces(size_t index, const Pieces& each) {
    const zip::Entry& entry = zip_.entries()[index];
    if (closed_) throw Error(entry.name, "the archive is closed");
    // Pieces of at most 256 KiB; `each` keeps the bytes it got before any failure.
    zip_.read(entry, *inflater_, kMaxPartSize, each);
}

void ZipWriter::copy(Archive& from, size_t index) {
    // Only a zip source is copied without inflating; any other is read whole and deflated at the
    // default level.
    if (auto* z = dynamic_cast<ZipArchive*>(&from)) return writer_.copy(z->zip(), z->zip().entries()[index]);
    writer_.add(zip::NewEntry::named(from.name(index)), from.read(index), &deflater_);
}

void ZipWriter::replace(Archive& from, size_t index, const std::string& data) {
    auto* z = dynamic_cast<ZipArchive*>(&from);
    const zip::NewEntry entry =
        z ? zip::NewEntry::like(z->zip().entries()[index], z->zip()) : zip::NewEntry::named(from.name(index));
    // `like` keeps a stored entry stored, which takes no deflater.
    writer_.add(entry, data, entry.method == zip::kStored ? nullptr : &deflater_);
}

void ZipWriter::replace_stream(Archive& from, size_t index, const std::function<void(const Pieces&)>& produce) {
    auto* z = dynamic_cast<ZipArchive*>(&from);
    zip::NewEntry entry =
        z ? zip::NewEntry::like(z->zip().entries()[index], z->zip()) : zip::NewEntry::named(from.name(index));
    // A streamed part is a large one (a worksheet): packed at deflate's
    // fastest level, which costs a fifth of the default's time for some
    // tenth more bytes.
    entry.level = kStreamedLevel;
    // A deflated streamed entry's sizes and CRC follow its data in a descriptor.
    writer_.add_stream(entry, produce, entry.method == zip::kStored ? nullptr : &deflater_);
}

void ZipWriter::add_stream(const std::string& name, const std::function<void(const Pieces&)>& produce) {
    // A new name is always deflated, at the default level rather than kStreamedLevel.
    writer_.add_stream(zip::NewEntry::named(name), produce, &deflater_);
}

}  // namespace tp::pkg
