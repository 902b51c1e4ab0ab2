// The worksheet values reader: rows as the library yields them, and where it
// stops: never after handing on a row that damage found later concerns.
#include "package/sheet_values.hpp"
#include "package/zip.hpp"
#include "support.hpp"
#include "system_zlib.hpp"
#include "unit.hpp"

#include <memory>
#include <string>
#include <vector>

using namespace tp;
using pkg::values::Kind;

namespace {

struct Collect : pkg::values::Sink {
    std::vector<pkg::values::Row> rows;  // empty rows as rows without cells
    std::string leading_doc, trailing_doc;
    bool trailing_seen = false;
    void leading(const std::string& d) override { leading_doc = d; }
    void row(pkg::values::Row& r) override { rows.push_back(r); }
    void empty_rows(uint64_t n) override { rows.resize(rows.size() + n); }
    void trailing(const std::string& d) override {
        trailing_doc = d;
        trailing_seen = true;
    }
};

std::string sheet(int rows, const std::string& extra_row = "", int at = -1) {
    std::string s = "<?xml version=\"1.0\"?><worksheet xmlns=\"" + std::string(pkg::values::kMainNamespace) +
                    "\"><dimension ref=\"A1:G9\"/><sheetData>";
    for (int r = 2; r < rows + 2; ++r) {
        if (r == at) s += extra_row;
        s += "<row r=\"" + std::to_string(r) + "\"><c r=\"B" + std::to_string(r) + "\"><v>" + std::to_string(r) +
             ".5</v></c><c r=\"F" + std::to_string(r) + "\" t=\"inlineStr\"><is><t>N" + std::to_string(r) +
             "</t></is></c><c r=\"G" + std::to_string(r) + "\" t=\"b\"><v>1</v></c></row>";
    }
    return s + "</sheetData><pageMargins left=\"0.7\"/></worksheet>";
}

std::string archive_of(const std::string& part, bool deflated) {
    zip::StringSink out;
    zip::Writer w(out);
    testing_zlib::Deflater deflater;
    zip::NewEntry e = zip::NewEntry::named("xl/worksheets/sheet1.xml");
    e.method = deflated ? zip::kDeflated : zip::kStored;
    w.add(e, part, deflated ? &deflater : nullptr);
    w.finish();
    return out.bytes;
}

uint64_t read(const std::string& bytes, Collect& sink) {
    zip::Archive a(std::unique_ptr<zip::Source>(new zip::MemorySource(bytes)));
    testing_zlib::Inflater inflater;
    pkg::values::Options options;
    options.strings = 0;
    return pkg::values::read_sheet(a, a.entries()[0], inflater, unit::system_expat(), options, sink);
}

}  // namespace

TEST(sheet_rows_come_whole_with_the_elements_around_them) {
    for (bool deflated : {false, true}) {
        Collect sink;
        CHECK_EQ(read(archive_of(sheet(3000), deflated), sink), pkg::values::kNoStop);
        CHECK_EQ(sink.rows.size(), (size_t)3000);
        CHECK(sink.rows[0].cells[1].kind == Kind::number && sink.rows[0].cells[1].text == "2.5");
        CHECK(sink.rows[2999].cells[5].kind == Kind::text && sink.rows[2999].cells[5].text == "N3001");
        CHECK(sink.rows[5].cells[6].kind == Kind::boolean && sink.rows[5].cells[6].truth);
        CHECK(sink.rows[5].cells[0].kind == Kind::empty);
        CHECK(sink.leading_doc.find("<dimension ref=\"A1:G9\"></dimension><sheetData/></worksheet>") !=
              std::string::npos);
        CHECK(sink.trailing_doc.find("<pageMargins left=\"0.7\"></pageMargins>") != std::string::npos);
    }
}

TEST(sheet_reader_stops_before_what_it_does_not_know) {
    // An ISO date cell in row 2000: rows from some point before it are the library's.
    Collect sink;
    const std::string odd = "<row r=\"2000\"><c r=\"C2000\" t=\"d\"><v>2024-01-01</v></c></row>";
    const uint64_t stop = read(archive_of(sheet(3000, odd, 2001), true), sink);
    CHECK(stop <= 1998 && stop > 0);
    CHECK_EQ(sink.rows.size(), (size_t)stop);
    CHECK(!sink.trailing_seen);
}

TEST(sheet_reader_hands_on_nothing_near_damage) {
    const std::string part = sheet(3000);
    const pkg::values::Options defaults;
    // XML cut short, and a stored entry whose last bytes disagree with its CRC.
    std::string cut = archive_of(part.substr(0, part.size() / 2), false);
    std::string bad_crc = archive_of(part, false);
    const size_t data_end = bad_crc.find(part) + part.size();
    bad_crc[data_end - 40] ^= 1;
    for (const std::string* bytes : {&cut, &bad_crc}) {
        Collect sink;
        const uint64_t stop = read(*bytes, sink);
        CHECK(stop != pkg::values::kNoStop);
        CHECK_EQ(sink.rows.size(), (size_t)stop);
        // Every row handed on ended at least a window before the damage.
        const size_t damage = bytes == &cut ? part.size() / 2 : part.size() - 40;
        const size_t row_bytes = part.size() / 3000;
        CHECK((stop + 1) * row_bytes + defaults.window <= damage + 2 * row_bytes + defaults.piece);
        CHECK(stop > 0);
    }
}

TEST(sheet_reader_numbers_rows_as_the_library_does) {
    // Rows without numbers count on; a row not above the one before is
    // dropped; missing rows come as empty ones.
    const std::string part = "<worksheet xmlns=\"" + std::string(pkg::values::kMainNamespace) +
                             "\"><sheetData><row><c><v>1</v></c></row><row><c/><c><v>2</v></c></row>"
                             "<row r=\"2\"><c r=\"A2\"><v>9</v></c></row><row r=\"5\"><c r=\"A5\"><v>3</v></c>"
                             "<c r=\"A5\"><v>4</v></c></row></sheetData></worksheet>";
    Collect sink;
    CHECK_EQ(read(archive_of(part, false), sink), pkg::values::kNoStop);
    CHECK_EQ(sink.rows.size(), (size_t)4);  // rows 2 to 5; row 1 read as the header and left
    CHECK(sink.rows[0].cells[1].text == "2");
    CHECK(sink.rows[1].cells[0].kind == Kind::empty && sink.rows[2].cells[0].kind == Kind::empty);
    CHECK(sink.rows[3].cells[0].text == "4");
}
