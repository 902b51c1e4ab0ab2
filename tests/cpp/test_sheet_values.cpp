// The worksheet values reader: rows as the library yields them, and where it
// stops: never after handing on a row that damage found later concerns.
#include "package/sheet_values.hpp"
#include "package/zip.hpp"
#include "support.hpp"
#include "system_zlib.hpp"
#include "unit.hpp"

#include <memory>
#include <random>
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

std::string row_text(const pkg::values::Row& row) {
    std::string s;
    for (const pkg::values::Value& v : row.cells)
        s += std::to_string((int)v.kind) + (v.truth ? "T" : "F") + std::to_string(v.style) + ":" +
             std::to_string(v.index) + ":" + v.text + ";";
    for (const auto& d : row.dated_beyond) s += "+" + d.first + "@" + std::to_string(d.second);
    return s;
}

// Everything a read gave, as one text.
std::string outcome(uint64_t stop, const Collect& sink, const pkg::values::Extras& x) {
    std::string s = std::to_string(stop) + "|" + sink.leading_doc + "|" + sink.trailing_doc + "|" +
                    (sink.trailing_seen ? "t" : "-") + (x.iso_dates ? "d" : "-");
    for (const pkg::values::Row& row : sink.rows) s += "\n" + row_text(row);
    for (const auto& f : x.formulas)
        s += "\nf" + std::to_string(f.row) + "," + std::to_string(f.column) + "=" + f.text + (f.has_result ? "R" : "") +
             (f.known ? "K" : "");
    for (const auto& e : x.errors) s += "\ne" + std::to_string(e.first) + "," + std::to_string(e.second);
    for (const auto& m : x.merged) s += "\nm" + m;
    return s;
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

TEST(sheet_reader_reads_plain_rows_as_through_expat) {
    // Generated sheets, some with what the plain scanner leaves to expat
    // (or what is no XML) put in at random, read in pieces of random sizes:
    // the same rows, stops and extras with the scanner and without.
    const char* const cells[] = {
        "<c r=\"A{r}\" t=\"s\"><v>1</v></c>", "<c r=\"B{r}\" s=\"1\"><v>44197.5</v></c>",
        "<c r=\"C{r}\"><f>B{r}*2</f><v>3</v></c>",
        "<c r=\"D{r}\" t=\"str\"><f t=\"shared\" si=\"0\" ref=\"D2:D9\">A{r}&amp;\"x\"</f><v>ab</v></c>",
        "<c r=\"D{r}\"><f t=\"shared\" si=\"0\"/><v>1</v></c>", "<c r=\"E{r}\" t=\"b\"><v>1</v></c>",
        "<c r=\"F{r}\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> n{r} </t></is></c>",
        "<c r=\"G{r}\" t=\"e\"><v>#N/A</v></c>", "<c r=\"H{r}\" s=\"1\"><v>2</v></c>", "<c t=\"n\"><v>-0.5E3</v></c>",
        "<c r='B{r}' s = '0' ><v >7</v ></c>", "<c r=\"C{r}\"/>", "<c r=\"E{r}\"><v/></c>", "\r\n  ",
        "<c r=\"F{r}\" t=\"inlineStr\"><is><r><t>a</t></r><r><t>b</t></r></is></c>"};
    const char* const odd[] = {"&amp;", "<!--x-->", "<![CDATA[1]]>", "\r", "\xC3\xA9", "\x01", "]]>", "<", "&",
                               "<sheetData>", "</row>", "<x:c/>", " xmlns:x=\"u\"", "<c r=\"A1\" r=\"A2\"/>",
                               "<!--</row><row><c><v>5</v></c></row>-->", "<c t=\"str\"><v><![CDATA[</row>]]></v></c>",
                               "<c t=\"str\"><v>a&amp;b</v></c>"};
    std::mt19937 rng(7);
    int whole = 0;
    for (int round = 0; round < 600; ++round) {
        std::string data;
        uint32_t r = 1;
        for (unsigned rows = rng() % 40; rows; --rows) {
            r += 1 + (rng() % 5 == 0 ? rng() % 3 : 0);
            const std::string number = std::to_string(r);
            data += rng() % 6 ? "<row r=\"" + number + "\" spans=\"1:8\">" : "<row>";
            for (unsigned n = rng() % 6; n; --n) {
                // (now and then a cell the reader leaves to the library)
                std::string cell = round % 4 == 1 && rng() % 50 == 0 ? "<c r=\"A{r}\" t=\"d\"><v>2024-01-01</v></c>"
                                                                  : cells[rng() % (sizeof cells / sizeof *cells)];
                for (size_t at; (at = cell.find("{r}")) != std::string::npos;) cell.replace(at, 3, number);
                data += cell;
            }
            data += rng() % 10 ? "</row>" : "</row>\n";
        }
        std::string head = rng() % 5 ? "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" : "";
        head += "<worksheet xmlns=\"" + std::string(pkg::values::kMainNamespace) + "\">";
        if (rng() % 8 == 0) head += "<!-- <sheetData><row r=\"2\"><c><v>5</v></c></row> -->";
        head += "<dimension ref=\"A1:H9\"/><sheetData>";
        std::string part = head + data + "</sheetData><mergeCells><mergeCell ref=\"A2:B2\"/></mergeCells></worksheet>";
        for (unsigned n = round % 2 ? 1 + rng() % 2 : 0; n; --n)
            part.insert(head.size() - 11 + rng() % (data.size() + 20), odd[rng() % (sizeof odd / sizeof *odd)]);
        if (round % 7 == 3) part.resize(rng() % part.size());

        // Read with the scanner, through expat alone, and through expat a
        // byte at a time handing on each row at once (every row that any
        // read may hand on before it stops).
        std::string outcomes[3];
        std::vector<pkg::values::Row> rows[3];
        uint64_t stops[3];
        for (int way = 0; way < 3; ++way) {
            zip::Archive a(std::unique_ptr<zip::Source>(new zip::MemorySource(archive_of(part, round % 3 == 0))));
            testing_zlib::Inflater inflater;
            pkg::values::Options options;
            pkg::values::Extras extras;
            options.strings = 4;
            options.date_styles = {0, 1};
            options.extras = &extras;
            options.piece = way == 2 ? 1 : 1 + (size_t)(round * 37 % 300);
            options.window = way == 2 ? 0 : (size_t)(round * 53 % 700);
            options.plain_rows = way == 0;
            Collect sink;
            stops[way] = pkg::values::read_sheet(a, a.entries()[0], inflater, unit::system_expat(), options, sink);
            outcomes[way] = outcome(stops[way], sink, extras);
            rows[way] = sink.rows;
        }
        if (stops[1] == pkg::values::kNoStop) {
            ++whole;
            CHECK_EQ(outcomes[0], outcomes[1]);
        } else {
            // A row the reader leaves to the library stops the scanner's read
            // once that row is whole, expat's at the cell: the scanner's may
            // have handed on more of the rows before it.
            CHECK(stops[0] != pkg::values::kNoStop && stops[0] >= stops[1]);
            CHECK(rows[0].size() <= rows[2].size());
            for (size_t i = 0; i < rows[0].size() && i < rows[2].size(); ++i)
                CHECK_EQ(row_text(rows[0][i]), row_text(rows[2][i]));
        }
    }
    CHECK(whole > 150);
}

TEST(sheet_reader_reads_a_long_row_through_expat_and_goes_on) {
    std::string wide = "<row r=\"3\">";
    for (int i = 0; i < 4000; ++i) wide += "<c r=\"B3\"><v>" + std::to_string(i) + "</v></c>";
    wide += "</row>";
    const std::string part = sheet(200, wide, 3);  // before row 3, which is dropped then
    std::string outcomes[2];
    for (int plain = 0; plain < 2; ++plain) {
        zip::Archive a(std::unique_ptr<zip::Source>(new zip::MemorySource(archive_of(part, true))));
        testing_zlib::Inflater inflater;
        pkg::values::Options options;
        options.plain_rows = plain == 1;
        Collect sink;
        const uint64_t stop = pkg::values::read_sheet(a, a.entries()[0], inflater, unit::system_expat(), options, sink);
        outcomes[plain] = outcome(stop, sink, pkg::values::Extras());
    }
    CHECK_EQ(outcomes[1], outcomes[0]);
    CHECK(outcomes[1].find("1F0:0:3999;") != std::string::npos);  // the last of the long row's cells
}
