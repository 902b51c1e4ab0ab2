// The package room's Inflater and Deflater over CPython's own zlib module,
// so that the extension needs no zlib of its own to build or run.
//
// Both are made and used with the GIL held. A failed call of the interpreter
// throws PyError (the Python exception set); data that zlib refuses throws
// tp::pkg::Error, which the reader gives the entry's name.
#pragma once

#include "pyobj/ref.hpp"
#include "package/zip.hpp"

namespace tp::cpython {

// zlib.decompressobj(-15), fed piece by piece, its output bounded through
// decompress(data, max_length) and unconsumed_tail.
class ZlibInflater final : public zip::Inflater {
public:
    ZlibInflater();  // imports zlib
    void begin() override;
    void give(const char* data, std::size_t n) override;
    std::string_view step(std::size_t most) override;
    bool ended() const override { return ended_; }

private:
    Ref decompressobj_, error_type_;
    Ref decompress_name_, tail_name_, eof_name_;
    Ref stream_;
    Ref pending_;  // input not yet consumed (bytes)
    Ref out_;      // what the last step returned
    bool ended_ = false;
};

// zlib.compressobj(level, zlib.DEFLATED, -15).
class ZlibDeflater final : public zip::Deflater {
public:
    ZlibDeflater();  // imports zlib
    void begin(int level) override;
    std::string_view pack(const char* data, std::size_t n) override;
    std::string_view finish() override;

private:
    Ref compressobj_, error_type_;
    Ref compress_name_, flush_name_;
    Ref stream_;
    Ref out_;
};

}  // namespace tp::cpython
