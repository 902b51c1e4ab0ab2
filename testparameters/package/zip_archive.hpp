// The package room's archives over the zip layer (zip.hpp): a package read
// from a zip archive, and a new archive in which every entry the package
// carries over unchanged is copied raw (its packed bytes as they were) and
// only replaced entries are packed anew.
#pragma once

#include "package/archive.hpp"
#include "package/zip.hpp"

#include <memory>

namespace tp::pkg {

// The deflate level of parts written as they stream in.
constexpr int kStreamedLevel = 1;

// The most bytes one part may unpack to when it is read whole.
constexpr std::uint64_t kMaxPartSize = (std::uint64_t)1 << 31;

class ZipArchive final : public Archive {
public:
    ZipArchive(std::unique_ptr<zip::Source> source, std::unique_ptr<zip::Inflater> inflater);
    // The zip archive at `path`.
    static std::unique_ptr<ZipArchive> open(const std::string& path, std::unique_ptr<zip::Inflater> inflater);

    size_t size() const override { return zip_.entries().size(); }
    const std::string& name(size_t index) const override { return zip_.entries()[index].name; }
    uint64_t unpacked_size(size_t index) const override { return zip_.entries()[index].size; }
    std::string read(size_t index) override;
    void read_pieces(size_t index, const Pieces& each) override;
    void close() override { closed_ = true; }

    const zip::Archive& zip() const { return zip_; }

private:
    zip::Archive zip_;
    std::unique_ptr<zip::Inflater> inflater_;
    bool closed_ = false;
};

class ZipWriter final : public ArchiveWriter {
public:
    // `comment`: the archive comment to write.
    ZipWriter(zip::Sink& out, zip::Deflater& deflater, std::string comment = std::string())
        : writer_(out), deflater_(deflater), comment_(std::move(comment)) {}
    void copy(Archive& from, size_t index) override;
    void replace(Archive& from, size_t index, const std::string& data) override;
    void replace_stream(Archive& from, size_t index, const std::function<void(const Pieces&)>& produce) override;
    void add_stream(const std::string& name, const std::function<void(const Pieces&)>& produce) override;
    void finish() override { writer_.finish(comment_); }

private:
    zip::Writer writer_;
    zip::Deflater& deflater_;
    std::string comment_;
};

}  // namespace tp::pkg
