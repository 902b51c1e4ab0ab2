// The zip reader and writer of the package room, against archives put
// together byte by byte here (so that each layout is exactly the one meant)
// and against the system's zlib.
#include "package/crc32.hpp"
#include "package/zip.hpp"
#include "system_zlib.hpp"
#include "unit.hpp"

#include <zlib.h>

#include <cstring>
#include <random>

using tp::zip::Archive;
using tp::zip::Entry;
using tp::pkg::Error;

namespace {

// Little-endian writers: put16 keeps the low 16 bits, low byte first; put32 and put64 build on it,
// low half first.
void put16(std::string& o, unsigned v) { o += (char)(v & 0xFF); o += (char)((v >> 8) & 0xFF); }
void put32(std::string& o, std::uint32_t v) { put16(o, v & 0xFFFF); put16(o, v >> 16); }
void put64(std::string& o, std::uint64_t v) { put32(o, (std::uint32_t)v); put32(o, (std::uint32_t)(v >> 32)); }

// How an entry's sizes follow its data when the descriptor flag defers them: not at all, with the
// 0x08074b50 signature and 32-bit sizes, with 32-bit sizes and no signature, or with the signature
// and 64-bit sizes.
enum class Descriptor { none, signed_, bare, wide };

// Data is given unpacked; build deflates it when method is kDeflated and writes it as it is for
// any other method.
struct Item {
    std::string name;
    std::string data;
    std::uint16_t method = tp::zip::kDeflated;
    Descriptor descriptor = Descriptor::none;
    bool zip64 = false;  // sizes and offset in zip64 fields, local and central
    // Extra general-purpose flag bits; build adds the descriptor bit itself whenever descriptor is
    // not none.
    std::uint16_t flags = 0;
};

// prepend stands before the archive and is left out of every offset; zip64_end adds the zip64 end
// record and locator and puts markers into the classic end record's counts and offsets.
struct Layout {
    std::string prepend;
    std::string comment;
    bool zip64_end = false;
};

// Reference CRC-32 of the unpacked bytes, taken from the system zlib.
std::uint32_t crc_of(const std::string& s) { return (std::uint32_t)::crc32(0, (const Bytef*)s.data(), (uInt)s.size()); }

// An archive of `items` laid out as the other arguments say.
std::string build(const std::vector<Item>& items, const Layout& layout = {}) {
    // out collects local headers and data; central collects the directory, appended once all
    // entries are written.
    std::string out = layout.prepend, central;
    for (const Item& it : items) {
        const std::string packed = it.method == tp::zip::kDeflated ? testing_zlib::deflate(it.data) : it.data;
        const std::uint32_t crc = crc_of(it.data);
        // Offsets count from the end of the prepended bytes, so the reader has to find where the
        // archive starts.
        const std::uint64_t offset = out.size() - layout.prepend.size();
        const bool later = it.descriptor != Descriptor::none;
        const std::uint16_t flags = (std::uint16_t)(it.flags | (later ? tp::zip::kFlagDescriptor : 0));
        std::string local_extra;
        // The local zip64 field (id 1, 16 bytes) holds unpacked then packed size, zero when a
        // descriptor carries them; the 32-bit size fields then read 0xFFFFFFFF.
        if (it.zip64) {
            put16(local_extra, 1), put16(local_extra, 16);
            put64(local_extra, later ? 0 : it.data.size()), put64(local_extra, later ? 0 : packed.size());
        }
        // Local header: signature, version needed (45 with zip64, else 20), flags, method, then
        // DOS time and date.
        put32(out, 0x04034b50), put16(out, it.zip64 ? 45 : 20), put16(out, flags), put16(out, it.method);
        put16(out, 0x6000), put16(out, 0x5821);
        // With a descriptor the local CRC and sizes are zero; the real values follow the data.
        put32(out, later ? 0 : crc);
        put32(out, it.zip64 ? 0xFFFFFFFF : later ? 0 : (std::uint32_t)packed.size());
        put32(out, it.zip64 ? 0xFFFFFFFF : later ? 0 : (std::uint32_t)it.data.size());
        put16(out, it.name.size()), put16(out, local_extra.size());
        out += it.name + local_extra + packed;
        // signed_ and wide open the descriptor with its signature; wide has 64-bit sizes, signed_
        // and bare 32-bit ones, packed size before unpacked.
        if (it.descriptor == Descriptor::signed_ || it.descriptor == Descriptor::wide) put32(out, 0x08074b50);
        if (it.descriptor == Descriptor::wide) put32(out, crc), put64(out, packed.size()), put64(out, it.data.size());
        if (it.descriptor == Descriptor::signed_ || it.descriptor == Descriptor::bare)
            put32(out, crc), put32(out, packed.size()), put32(out, it.data.size());

        std::string extra;
        // The central zip64 field (24 bytes) holds unpacked size, packed size and local header
        // offset, each 64-bit, in that order.
        if (it.zip64) put16(extra, 1), put16(extra, 24), put64(extra, it.data.size()), put64(extra, packed.size()), put64(extra, offset);
        put16(extra, 0xCAFE), put16(extra, 2), put16(extra, 0x0102);  // a field a copy must keep
        // Central header: signature, version made by, version needed, then flags, method, time and
        // date as in the local header.
        put32(central, 0x02014b50), put16(central, 0x0314), put16(central, it.zip64 ? 45 : 20);
        put16(central, flags), put16(central, it.method), put16(central, 0x6000), put16(central, 0x5821);
        put32(central, crc);
        put32(central, it.zip64 ? 0xFFFFFFFF : (std::uint32_t)packed.size());
        put32(central, it.zip64 ? 0xFFFFFFFF : (std::uint32_t)it.data.size());
        // Comment length is always 3: "c:" and the name's length modulo ten, e.g. "c:5" for the
        // 15-byte "xl/workbook.xml".
        put16(central, it.name.size()), put16(central, extra.size()), put16(central, 3);
        // Disk 0, internal attributes 1 and fixed external attributes: values a copy has to carry
        // over.
        put16(central, 0), put16(central, 1), put32(central, 0x81A40000u);
        put32(central, it.zip64 ? 0xFFFFFFFF : (std::uint32_t)offset);
        central += it.name + extra + "c:" + std::to_string(it.name.size() % 10);
    }
    // Start of the central directory, counted like the entry offsets from after the prepended
    // bytes.
    const std::uint64_t start = out.size() - layout.prepend.size();
    out += central;
    // The zip64 end record (44 bytes after its size field) and then its locator, pointing back at
    // it, both come before the classic end record.
    if (layout.zip64_end) {
        const std::uint64_t at = out.size() - layout.prepend.size();
        put32(out, 0x06064b50), put64(out, 44), put16(out, 45), put16(out, 45), put32(out, 0), put32(out, 0);
        put64(out, items.size()), put64(out, items.size()), put64(out, central.size()), put64(out, start);
        put32(out, 0x07064b50), put32(out, 0), put64(out, at), put32(out, 1);
    }
    // Classic end record: disk numbers zero, then counts, directory size and start, each replaced
    // by 0xFFFF or 0xFFFFFFFF when the zip64 end record holds it.
    put32(out, 0x06054b50), put16(out, 0), put16(out, 0);
    put16(out, layout.zip64_end ? 0xFFFF : items.size()), put16(out, layout.zip64_end ? 0xFFFF : items.size());
    put32(out, layout.zip64_end ? 0xFFFFFFFF : (std::uint32_t)central.size());
    put32(out, layout.zip64_end ? 0xFFFFFFFF : (std::uint32_t)start);
    put16(out, layout.comment.size());
    return out + layout.comment;
}

Archive open(std::string bytes) { return Archive(std::make_unique<tp::zip::MemorySource>(std::move(bytes))); }

// Deterministic XML-like filler of exactly n bytes for a seed; resize cuts the last word, so the
// text may end mid-word.
std::string text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"<row r=\"", "<c t=\"s\">", "<v>", "</v>", "</c>", "1.25", "VDD", "</row>\n"};
    std::string s;
    while (s.size() < n) s += words[rng() % 8];
    s.resize(n);
    return s;
}

// Deflated and stored data, empty entries of both methods, a 300000-byte entry and a non-ASCII
// name carrying the UTF-8 flag.
std::vector<Item> sample_items() {
    return {
        {"[Content_Types].xml", text(700, 1)},
        {"xl/workbook.xml", text(5000, 2), tp::zip::kStored},
        {"xl/empty.xml", ""},
        {"xl/empty-stored.xml", "", tp::zip::kStored},
        {"xl/worksheets/sheet1.xml", text(300000, 3)},
        {"xl/m\xc3\xa9" "dia/\xe5\x9b\xbe.png", text(999, 4), tp::zip::kDeflated, Descriptor::none, false, tp::zip::kFlagUtf8},
    };
}

// Every entry of `a` read whole through the system zlib.
std::vector<std::string> contents(const Archive& a) {
    testing_zlib::Inflater inflater;
    std::vector<std::string> out;
    // The 1 << 30 limit per entry is far above any entry built here.
    for (const Entry& e : a.entries()) out.push_back(a.read_all(e, inflater, 1u << 30));
    return out;
}

// Raw bytes [from, to) of the archive's source, for comparing entries byte for byte between two
// archives.
std::string slice(const Archive& a, std::uint64_t from, std::uint64_t to) {
    std::string s((std::size_t)(to - from), '\0');
    a.source().read_at(from, &s[0], s.size());
    return s;
}

// Returns the message of the Error the body throws, or an empty string if it throws none; other
// exceptions pass through.
std::string error_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(crc32_agrees_with_zlib_at_every_length_and_alignment) {
    // The standard CRC-32 check value for "123456789".
    CHECK_EQ(tp::zip::crc32(0, "123456789", 9), 0xCBF43926u);
    const std::string data = text(4096, 9);
    // Nine start offsets put the data at each alignment; lengths grow one byte at a time up to 64,
    // then 61 at a time.
    for (std::size_t start = 0; start < 9; ++start)
        for (std::size_t n = 0; n + start <= data.size(); n += (n < 64 ? 1 : 61)) {
            const std::uint32_t want = (std::uint32_t)::crc32(0, (const Bytef*)data.data() + start, (uInt)n);
            tp::zip::Crc32 split;  // in two pieces, to check the running value
            // Split at a third, e.g. n = 10 gives pieces of 3 and 7, so the running value must
            // carry across update calls.
            split.update(data.data() + start, n / 3);
            split.update(data.data() + start + n / 3, n - n / 3);
            // Reports the first mismatch only and stops, instead of one failure per length and
            // alignment.
            if (tp::zip::crc32(0, data.data() + start, n) != want || split.value() != want) {
                CHECK_EQ(tp::zip::crc32(0, data.data() + start, n), want);
                return;
            }
        }
}

// Each layout the reader meets, read back whole, and copied raw by a rewrite
// that changes nothing: every entry's bytes identical, fields kept.
TEST(layouts_read_back_and_copy_raw) {
    struct Case {
        const char* what;
        Descriptor descriptor;
        bool zip64;
        Layout layout;
    };
    // The comment holds the end record's signature bytes, so a search back from the end meets a
    // false end record inside the comment before the real one.
    const std::string tricky_comment = std::string("note PK\x05\x06", 9) + std::string(30, 'x');
    const Case cases[] = {
        {"plain", Descriptor::none, false, {}},
        {"signed descriptors", Descriptor::signed_, false, {}},
        {"bare descriptors", Descriptor::bare, false, {}},
        {"zip64 fields and end record", Descriptor::none, true, {"", "", true}},
        {"zip64 with wide descriptors", Descriptor::wide, true, {"", "", true}},
        {"wide descriptors without zip64 fields", Descriptor::wide, false, {}},
        {"prepended bytes", Descriptor::signed_, false, {std::string(1000, '#'), "", false}},
        {"prepended bytes, zip64", Descriptor::none, true, {"#!stub\n", "a comment", true}},
        {"archive comment", Descriptor::none, false, {"", "workbook made for station 4", false}},
        {"comment holding an end signature", Descriptor::bare, false, {"", tricky_comment, false}},
    };
    for (const Case& c : cases) {
        // Compared after the case to name the failing layout on stderr.
        const int failures_before = unit::failures();
        std::vector<Item> items = sample_items();
        // Every entry in a case shares one descriptor style and one zip64 choice.
        for (Item& it : items) it.descriptor = c.descriptor, it.zip64 = c.zip64;
        const std::string source = build(items, c.layout);
        const Archive a = open(source);
        CHECK_EQ(a.entries().size(), items.size());
        CHECK_EQ(a.comment(), c.layout.comment);
        CHECK_EQ(a.prepended(), (std::uint64_t)c.layout.prepend.size());
        CHECK_EQ(a.zip64(), c.layout.zip64_end);
        const std::vector<std::string> got = contents(a);
        for (std::size_t i = 0; i < items.size() && i < got.size(); ++i) {
            CHECK_EQ(a.entries()[i].name, items[i].name);
            CHECK(got[i] == items[i].data);
            CHECK_EQ(a.entries()[i].comment, "c:" + std::to_string(items[i].name.size() % 10));
        }

        testing_zlib::Deflater deflater;
        tp::zip::StringSink copy;
        // An empty change list: every entry is copied as it stands.
        tp::zip::rewrite(a, copy, {}, deflater);
        // Laid out as the writer lays archives out, the copy is the source.
        if (c.layout.prepend.empty() && !c.layout.zip64_end) CHECK(copy.bytes == source);
        const Archive b = open(copy.bytes);
        CHECK_EQ(b.comment(), c.layout.comment);
        CHECK(contents(b) == got);
        for (std::size_t i = 0; i < b.entries().size(); ++i) {
            const Entry &x = a.entries()[i], &y = b.entries()[i];
            // Each entry's raw bytes from its local header to end_offset must match between source
            // and copy.
            CHECK(slice(a, x.local_offset, a.end_offset(x)) == slice(b, y.local_offset, b.end_offset(y)));
            CHECK(x.extra == y.extra);  // the zip64 field holds the same values, the offset aside
            CHECK(x.version_made_by == y.version_made_by && x.external_attributes == y.external_attributes &&
                  x.internal_attributes == y.internal_attributes && x.flags == y.flags && x.zip64 == y.zip64);
        }
        if (unit::failures() != failures_before) std::fprintf(stderr, "  in layout: %s\n", c.what);
    }
}

TEST(names_are_found_without_case) {
    // Pairs that differ only in ASCII case, and a name whose non-ASCII capital has no folded twin.
    std::vector<Item> items = {{"xl/workbook.xml", "a"}, {"XL/Styles.xml", "b"}, {"docProps/app.xml", "c"},
                               {"docprops/APP.xml", "d"}, {"xl/\xc3\x89t\xc3\xa9.xml", "e"}};
    const Archive a = open(build(items));
    const struct {
        const char* asked;
        const char* found;  // null: none
    } cases[] = {
        {"xl/workbook.xml", "a"}, {"XL/WORKBOOK.XML", "a"}, {"xl/styles.xml", "b"},
        {"docProps/app.xml", "c"},  // spelled exactly as the earlier of two
        {"DOCPROPS/app.xml", "d"},  // neither exact: the later one
        {"xl/\xc3\x89t\xc3\xa9.xml", "e"},
        {"xl/\xc3\xa9t\xc3\xa9.xml", nullptr},  // only ASCII letters fold
        {"xl/workbook.xm", nullptr}, {"", nullptr},
    };
    testing_zlib::Inflater inflater;
    for (const auto& c : cases) {
        const Entry* e = a.find(c.asked);
        // A limit of 10 bytes suffices for the one-byte contents; "(none)" stands for no match on
        // either side.
        CHECK_EQ(e ? a.read_all(*e, inflater, 10) : std::string("(none)"), std::string(c.found ? c.found : "(none)"));
    }
    // Where find returns null, at throws an Error whose message names the missing entry.
    const std::string missing = error_of([&] { a.at("xl/missing.xml"); });
    CHECK(contains(missing, "xl/missing.xml"));
}

// Damaged archives fail with Error (naming the entry where there is one),
// never with a crash or wrong bytes.
TEST(damaged_archives_fail_with_errors_naming_the_entry) {
    const std::vector<Item> items = {{"a.xml", text(20000, 5)}, {"b.bin", text(3000, 6), tp::zip::kStored}};
    const std::string good = build(items);
    // Every truncation, from empty to one byte short, must throw Error, whether on opening or on
    // reading.
    for (std::size_t n = 0; n < good.size(); ++n)
        CHECK_THROWS(Error, contents(open(good.substr(0, n))));

    // Offsets of the central directory's fields of the first entry.
    const Archive intact = open(good);
    // Fields of the first central header sit where build puts them: flags at 8, method at 10, CRC
    // at 16, unpacked size at 24, local header offset at 42.
    const std::size_t central = (std::size_t)intact.central_offset();
    auto patched = [&](std::size_t at, std::string bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    std::string bigger, smaller, zero_crc;
    // The real size of a.xml is 20000, so these declare 20001 and 19999.
    put32(bigger, (std::uint32_t)items[0].data.size() + 1);
    put32(smaller, (std::uint32_t)items[0].data.size() - 1);
    put32(zero_crc, 0);
    // Points 100 bytes into a.xml's deflated data and 7 into b.bin's stored data.
    const std::size_t packed_at = (std::size_t)intact.data_offset(intact.entries()[0]) + 100;
    const std::size_t stored_at = (std::size_t)intact.data_offset(intact.entries()[1]) + 7;
    // Each case gives the patched archive, the entry the Error must name and text its message must
    // hold; an empty text accepts any message. Offset 30 is the first byte of the first local
    // name, just past the 30-byte fixed local header, and offset 0 takes the central signature in
    // place of the local one.
    const struct {
        std::string archive;
        const char* entry;
        const char* says;
    } cases[] = {
        {patched(central + 16, zero_crc), "a.xml", "CRC"},
        {patched(central + 24, bigger), "a.xml", "not the declared"},
        {patched(central + 24, smaller), "a.xml", "more than its declared"},
        {patched(packed_at, "\xff\xff\xff"), "a.xml", ""},
        {patched(stored_at, "?"), "b.bin", "CRC"},
        {patched(central + 10, std::string("\x0c\x00", 2)), "a.xml", "unsupported compression method 12"},
        {patched(central + 8, std::string("\x01\x00", 2)), "a.xml", "encrypted"},
        {patched(central + 42, std::string("\x10\x00", 2)), "a.xml", "local header"},
        {patched(30, "A"), "a.xml", "local header names it"},
        {patched(0, "PK\x01\x02"), "a.xml", "signature"},
    };
    for (const auto& c : cases) {
        const Archive a = open(c.archive);
        testing_zlib::Inflater inflater;
        std::string said;
        try {
            // Every entry is read, so the damage is reached whichever entry holds it.
            for (const Entry& e : a.entries()) a.read_all(e, inflater, 1 << 20);
        } catch (const Error& e) {
            said = e.what();
            CHECK_EQ(e.entry(), std::string(c.entry));
        }
        // When the message is missing or lacks the text, comparing it whole puts both in the
        // report.
        if (said.empty() || !contains(said, c.says)) CHECK_EQ(said, std::string(c.says));
    }
    // 100 bytes with no end record fail as soon as they are opened.
    const std::string no_end = error_of([&] { open(std::string(100, 'x')); });
    CHECK(contains(no_end, "not a zip archive"));
}

// An entry that unpacks to far more than it declares is cut off one byte past
// its declared size; one that declares more than the caller accepts is not
// unpacked at all.
TEST(bombs_stay_bounded) {
    // 64 MiB of zeros deflate to a small entry whose true size, 67108864, both headers declare.
    const std::string zeros(64 << 20, '\0');
    std::string archive = build({{"bomb.xml", zeros}});
    const std::uint64_t declared = 4096;
    {
        const Archive honest = open(archive);
        testing_zlib::Inflater inflater;
        std::size_t delivered = 0;
        const std::string said = error_of([&] {
            // The 1048576-byte limit is below the declared size, so read must refuse before any
            // byte reaches the callback.
            honest.read(honest.entries()[0], inflater, 1 << 20, [&](const char*, std::size_t n) { delivered += n; });
        });
        CHECK(contains(said, "bomb.xml: declares 67108864 bytes, more than the 1048576 accepted"));
        CHECK_EQ(delivered, (std::size_t)0);
    }
    // Only the central unpacked size (offset 24) is lowered to 4096; the data is left as it is.
    const std::size_t central = (std::size_t)open(archive).central_offset();
    std::string size;
    put32(size, (std::uint32_t)declared);
    archive.replace(central + 24, 4, size);
    const Archive lying = open(archive);
    // Notes the most output the reader ever asks of the inflater.
    struct Watched final : tp::zip::Inflater {
        testing_zlib::Inflater inner;
        std::size_t asked = 0;
        void begin() override { inner.begin(); }
        void give(const char* data, std::size_t n) override { inner.give(data, n); }
        std::string_view step(std::size_t most) override {
            asked = std::max(asked, most);
            return inner.step(most);
        }
        bool ended() const override { return inner.ended(); }
    } inflater;
    std::size_t delivered = 0;
    const std::string said = error_of([&] {
        lying.read(lying.entries()[0], inflater, 1 << 20, [&](const char*, std::size_t n) { delivered += n; });
    });
    CHECK(contains(said, "bomb.xml: unpacks to more than its declared 4096 bytes"));
    CHECK(delivered <= declared);
    // The reader may ask for one byte past the declared size, enough to see the entry runs over,
    // and no more.
    CHECK(inflater.asked <= declared + 1);
}

// A rewrite replaces, adds and drops entries; what it copies keeps its bytes,
// what it replaces keeps its fields.
TEST(rewrite_changes_entries_and_copies_the_rest_raw) {
    std::vector<Item> items = sample_items();
    // A descriptor on the sheet, so writing its new data must drop the descriptor flag.
    items[4].descriptor = Descriptor::signed_;
    const Archive a = open(build(items, {"", "kept comment", false}));
    const std::string new_sheet = text(123457, 11), new_book = "<workbook/>", added = "new part";
    std::vector<tp::zip::Change> changes(4);
    // Differs in case from the stored name and is matched without case; the result keeps the
    // stored spelling.
    changes[0].name = "XL/Worksheets/Sheet1.XML", changes[0].data = new_sheet;  // deflated, had a descriptor
    changes[1].name = "xl/workbook.xml", changes[1].data = new_book;            // stays stored
    changes[2].name = "xl/empty.xml", changes[2].remove = true;
    // before = 1 puts the new entry at position 1 of the result, ahead of xl/workbook.xml.
    changes[3].name = "xl/n\xc3\xa9w.xml", changes[3].data = added, changes[3].before = 1;
    testing_zlib::Deflater deflater;
    tp::zip::StringSink out;
    tp::zip::rewrite(a, out, changes, deflater);

    const Archive b = open(out.bytes);
    CHECK_EQ(b.comment(), std::string("kept comment"));
    // After the removal and the insertion, unchanged entries keep their relative order.
    const char* order[] = {"[Content_Types].xml", "xl/n\xc3\xa9w.xml", "xl/workbook.xml", "xl/empty-stored.xml",
                           "xl/worksheets/sheet1.xml", "xl/m\xc3\xa9" "dia/\xe5\x9b\xbe.png"};
    CHECK_EQ(b.entries().size(), (std::size_t)6);
    for (std::size_t i = 0; i < 6 && i < b.entries().size(); ++i) CHECK_EQ(b.entries()[i].name, std::string(order[i]));
    const std::vector<std::string> got = contents(b);
    CHECK(got[1] == added && got[2] == new_book && got[4] == new_sheet && got[5] == items[5].data);
    // The added entry's non-ASCII name gets the UTF-8 flag.
    CHECK(b.entries()[1].flags & tp::zip::kFlagUtf8);
    const Entry &old_sheet = a.entries()[4], &sheet = b.entries()[4];
    CHECK(!(sheet.flags & tp::zip::kFlagDescriptor));
    CHECK(sheet.method == tp::zip::kDeflated && b.entries()[2].method == tp::zip::kStored);
    // A replaced entry keeps the time, date, attributes, extra field, comment and version made by
    // of the entry it replaces.
    CHECK(sheet.dos_time == old_sheet.dos_time && sheet.dos_date == old_sheet.dos_date &&
          sheet.external_attributes == old_sheet.external_attributes && sheet.extra == old_sheet.extra &&
          sheet.comment == old_sheet.comment && sheet.version_made_by == old_sheet.version_made_by);
    // Entries 0, 3 and 5 were neither replaced nor added, so their raw bytes must match the
    // source's.
    for (int i : {0, 3, 5}) {
        const Entry& x = a.find(b.entries()[i].name)[0];
        CHECK(slice(a, x.local_offset, a.end_offset(x)) ==
              slice(b, b.entries()[i].local_offset, b.end_offset(b.entries()[i])));
    }
    // Removing a name the archive lacks is an Error.
    CHECK_THROWS(Error, tp::zip::rewrite(a, out, {tp::zip::Change{"nothing.xml", {}, true}}, deflater));
}

// More entries than the end record counts: the writer adds zip64 end
// records, and the reader takes its counts from them.
TEST(zip64_end_records_for_many_entries) {
    tp::zip::StringSink out;
    tp::zip::Writer writer(out);
    // 70000 entries exceed the 65535 that the classic end record's 16-bit counts can hold.
    const std::size_t n = 70000;
    for (std::size_t i = 0; i < n; ++i) {
        tp::zip::NewEntry e = tp::zip::NewEntry::named("e/" + std::to_string(i));
        e.method = tp::zip::kStored;
        // Each entry holds the decimal of i * 7, so the last one, e/69999, holds "489993".
        writer.add(e, std::to_string(i * 7), nullptr);
    }
    writer.finish("many");
    const Archive a = open(out.bytes);
    CHECK(a.zip64());
    CHECK_EQ(a.entries().size(), n);
    CHECK_EQ(a.comment(), std::string("many"));
    testing_zlib::Inflater inflater;
    CHECK_EQ(a.read_all(a.at("e/69999"), inflater, 100), std::to_string(69999 * 7));
}
