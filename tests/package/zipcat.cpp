// A test program over the package room's zip reader and writer with the
// system's zlib, for tests/package/test_zip.py to hold against Python's
// zipfile, and for timing.
//
//   zipcat read ARCHIVE [MOST]      every entry's fields and bytes (or error)
//   zipcat write ARCHIVE LIST       a new archive from LIST's lines
//   zipcat rewrite SRC DST [set NAME FILE | remove NAME]...
//   zipcat bench ARCHIVE NAME ROUNDS
//
// Output of `read`, byte-exact: "archive COMMENT PREPENDED ZIP64" then per
// entry "entry NAME FLAGS METHOD TIME DATE CRC PACKED SIZE EXTERNAL INTERNAL
// MADE NEEDED EXTRA COMMENT" followed by "data N" and N bytes and a newline,
// or by "error MESSAGE"; or "refused MESSAGE" alone when the archive does not
// open. Byte strings are written in hex ("-" when empty).
//
// A LIST line: "NAME METHOD LEVEL TIME DATE EXTERNAL COMMENT DATA" (byte
// strings in hex, "-" when empty); a last line "comment COMMENT".
#include "package/crc32.hpp"
#include "package/zip.hpp"
#include "system_zlib.hpp"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

std::string hex(const std::string& s) {
    if (s.empty()) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) out += digits[c >> 4], out += digits[c & 15];
    return out;
}

std::string unhex(const std::string& s) {
    if (s == "-") return "";
    std::string out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out += (char)std::stoi(s.substr(i, 2), nullptr, 16);
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

int read(const std::string& path, std::uint64_t most) {
    std::unique_ptr<tp::zip::Archive> archive;
    try {
        archive = std::make_unique<tp::zip::Archive>(tp::zip::Archive::open(path));
    } catch (const tp::pkg::Error& e) {
        std::printf("refused %s\n", e.what());
        return 0;
    }
    std::printf("archive %s %llu %d\n", hex(archive->comment()).c_str(), (unsigned long long)archive->prepended(),
                (int)archive->zip64());
    testing_zlib::Inflater inflater;
    for (const tp::zip::Entry& e : archive->entries()) {
        std::printf("entry %s %u %u %u %u %u %llu %llu %u %u %u %u %s %s\n", hex(e.name).c_str(), e.flags, e.method,
                    e.dos_time, e.dos_date, (unsigned)e.crc, (unsigned long long)e.packed_size,
                    (unsigned long long)e.size, (unsigned)e.external_attributes, e.internal_attributes,
                    e.version_made_by, e.version_needed, hex(e.extra).c_str(), hex(e.comment).c_str());
        try {
            const std::string data = archive->read_all(e, inflater, most);
            std::printf("data %zu\n", data.size());
            std::fwrite(data.data(), 1, data.size(), stdout);
            std::printf("\n");
        } catch (const tp::pkg::Error& error) {
            std::string message = error.what();
            for (char& c : message)
                if (c == '\n') c = ' ';
            std::printf("error %s\n", message.c_str());
        }
    }
    return 0;
}

int write(const std::string& path, const std::string& listing) {
    std::istringstream lines(slurp(listing));
    std::string line, comment;
    tp::zip::FileSink sink(path);
    tp::zip::Writer writer(sink);
    testing_zlib::Deflater deflater;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string name, extra_comment, data;
        f >> name;
        if (name == "comment") {
            f >> comment;
            continue;
        }
        tp::zip::NewEntry e = tp::zip::NewEntry::named(unhex(name));
        unsigned method, time, date, external;
        f >> method >> e.level >> time >> date >> external >> extra_comment >> data;
        e.method = (std::uint16_t)method, e.dos_time = (std::uint16_t)time, e.dos_date = (std::uint16_t)date;
        e.external_attributes = external;
        e.comment = unhex(extra_comment);
        writer.add(e, unhex(data), &deflater);
    }
    writer.finish(unhex(comment));
    sink.close();
    return 0;
}

int rewrite(int argc, char** argv) {
    const tp::zip::Archive from = tp::zip::Archive::open(argv[2]);
    std::vector<std::string> keep;  // the data of the changes
    keep.reserve((std::size_t)argc);
    std::vector<tp::zip::Change> changes;
    for (int i = 4; i < argc; ++i) {
        tp::zip::Change c;
        const std::string op = argv[i];
        c.name = argv[++i];
        if (op == "set") {
            keep.push_back(slurp(argv[++i]));
            c.data = keep.back();
        } else {
            c.remove = true;
        }
        changes.push_back(c);
    }
    tp::zip::FileSink sink(argv[3]);
    testing_zlib::Deflater deflater;
    tp::zip::rewrite(from, sink, changes, deflater);
    sink.close();
    return 0;
}

double seconds_of(const std::function<void()>& body, int rounds) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Best of ROUNDS for: the entry inflated by zlib alone into a reused buffer
// (and with zlib's own CRC beside it), the same through the reader; the
// whole archive rewritten with that entry replaced, against deflating the
// entry alone.
int bench(const std::string& path, const std::string& name, int rounds) {
    const tp::zip::Archive archive = tp::zip::Archive::open(path);
    const tp::zip::Entry& entry = archive.at(name);
    std::string packed((std::size_t)entry.packed_size, '\0');
    archive.source().read_at(archive.data_offset(entry), &packed[0], packed.size());
    std::string out(256 * 1024, '\0');
    auto zlib_alone = [&](bool crc) {
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = (Bytef*)packed.data();
        z.avail_in = (uInt)packed.size();
        uLong sum = 0;
        int rc;
        do {
            z.next_out = (Bytef*)&out[0];
            z.avail_out = (uInt)out.size();
            rc = inflate(&z, Z_NO_FLUSH);
            if (crc) sum = ::crc32(sum, (const Bytef*)out.data(), (uInt)(out.size() - z.avail_out));
        } while (rc == Z_OK);
        inflateEnd(&z);
        if (rc != Z_STREAM_END) std::abort();
        if (crc && sum != entry.crc) std::abort();
    };
    testing_zlib::Inflater inflater;
    std::size_t total = 0;
    const double alone = seconds_of([&] { zlib_alone(false); }, rounds);
    const double with_crc = seconds_of([&] { zlib_alone(true); }, rounds);
    const double reader = seconds_of([&] {
        total = 0;
        archive.read(entry, inflater, entry.size, [&](const char*, std::size_t n) { total += n; });
    }, rounds);
    const std::string data = archive.read_all(entry, inflater, entry.size);
    const double crc_room = seconds_of([&] {
        if (tp::zip::crc32(0, data.data(), data.size()) != entry.crc) std::abort();
    }, rounds);
    const double crc_zlib = seconds_of([&] {
        if (::crc32(0, (const Bytef*)data.data(), (uInt)data.size()) != entry.crc) std::abort();
    }, rounds);
    testing_zlib::Deflater deflater;
    const double deflate_alone = seconds_of([&] { testing_zlib::deflate(data); }, rounds);
    std::vector<tp::zip::Change> changes(1);
    changes[0].name = name;
    changes[0].data = data;
    std::size_t written = 0;
    const double rewrite_time = seconds_of([&] {
        tp::zip::StringSink sink;
        sink.bytes.reserve((std::size_t)archive.source().size() * 2);
        tp::zip::rewrite(archive, sink, changes, deflater);
        written = sink.bytes.size();
    }, rounds);
    const double mib = (double)entry.size / (1024.0 * 1024.0);
    std::printf("entry %s: %llu bytes packed, %zu unpacked (%.1f MiB)\n", name.c_str(),
                (unsigned long long)entry.packed_size, total, mib);
    std::printf("inflate, zlib alone:          %8.2f ms  (%.0f MiB/s)\n", alone * 1e3, mib / alone);
    std::printf("inflate + zlib's crc32:       %8.2f ms\n", with_crc * 1e3);
    std::printf("through the reader:           %8.2f ms  (%.2fx zlib alone)\n", reader * 1e3, reader / alone);
    std::printf("crc32, the room's / zlib's:   %8.2f / %.2f ms\n", crc_room * 1e3, crc_zlib * 1e3);
    std::printf("deflate the entry, zlib:      %8.2f ms\n", deflate_alone * 1e3);
    std::printf("rewrite, that entry replaced: %8.2f ms  (%zu bytes written)\n", rewrite_time * 1e3, written);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "read" && argc >= 3) return read(argv[2], argc > 3 ? std::stoull(argv[3]) : (1ull << 32));
        if (command == "write" && argc == 4) return write(argv[2], argv[3]);
        if (command == "rewrite" && argc >= 4) return rewrite(argc, argv);
        if (command == "bench" && argc == 5) return bench(argv[2], argv[3], std::atoi(argv[4]));
    } catch (const tp::pkg::Error& e) {
        std::fprintf(stderr, "zipcat: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: zipcat read|write|rewrite|bench ...\n");
    return 2;
}
