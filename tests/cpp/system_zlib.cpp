/*
 * Wraps the system zlib in the package's Inflater and Deflater interfaces, always as raw deflate
 * streams with no zlib or gzip header, the form zip entries store. Each object keeps its z_stream
 * in a hidden State that the first begin initialises, later begin calls reset, and the destructor
 * ends only if it was opened. An Inflater is driven as begin, then give, then step until ended. A
 * Deflater is driven as begin(level), then pack for each chunk, then finish. Every returned view
 * points into the object's own out_ buffer, so the next call overwrites it.
 */
#include "system_zlib.hpp"

#include <zlib.h>

namespace testing_zlib {

struct Inflater::State {
    z_stream z{};
    bool open = false;
};

Inflater::Inflater() : state_(new State) {}

Inflater::~Inflater() {
    if (state_->open) inflateEnd(&state_->z);
}

void Inflater::begin() {
    if (state_->open) {
        inflateReset(&state_->z);
    } else {
        // Window bits of -15 select raw deflate with a 32 KiB window, so the stream carries no
        // header or checksum.
        if (inflateInit2(&state_->z, -15) != Z_OK) throw tp::pkg::Error("inflateInit2 failed");
        state_->open = true;
    }
    state_->z.next_in = nullptr;
    state_->z.avail_in = 0;
    ended_ = false;
}

void Inflater::give(const char* data, std::size_t n) {
    state_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    state_->z.avail_in = (uInt)n;
}

std::string_view Inflater::step(std::size_t most) {
    if (ended_) return {};
    // out_ only grows, and a resize may move it, so a view from an earlier step must not be kept.
    if (out_.size() < most) out_.resize(most);
    z_stream& z = state_->z;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(&out_[0]);
        z.avail_out = (uInt)most;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = most - z.avail_out;
        if (rc == Z_STREAM_END) ended_ = true;
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw tp::pkg::Error(std::string("invalid deflate data: ") + (z.msg ? z.msg : "zlib error"));
        // The loop repeats only while inflate gives nothing and input remains. An empty view with
        // ended() still false means all given input is used up and give must be called again.
        if (produced || ended_ || z.avail_in == 0) return std::string_view(out_.data(), produced);
    }
}

struct Deflater::State {
    z_stream z{};
    bool open = false;
    int level = 0;
};

Deflater::Deflater() : state_(new State) {}

Deflater::~Deflater() {
    if (state_->open) deflateEnd(&state_->z);
}

void Deflater::begin(int level) {
    // The level is fixed when the stream is initialised, so only the same level can reuse the
    // stream through deflateReset.
    if (state_->open && state_->level == level) {
        deflateReset(&state_->z);
        return;
    }
    if (state_->open) deflateEnd(&state_->z);
    state_->open = false;
    if (deflateInit2(&state_->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw tp::pkg::Error("deflateInit2 failed");
    state_->open = true;
    state_->level = level;
}

std::string_view Deflater::run(const char* data, std::size_t n, int flush) {
    z_stream& z = state_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = (uInt)n;
    out_.clear();
    char buffer[64 * 1024];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) throw tp::pkg::Error("deflate failed");
        out_.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return out_;
}

std::string_view Deflater::pack(const char* data, std::size_t n) { return run(data, n, Z_NO_FLUSH); }

std::string_view Deflater::finish() { return run(nullptr, 0, Z_FINISH); }

std::string deflate(const std::string& data, int level) {
    Deflater d;
    d.begin(level);
    std::string out(d.pack(data.data(), data.size()));
    out += d.finish();
    return out;
}

}  // namespace testing_zlib
