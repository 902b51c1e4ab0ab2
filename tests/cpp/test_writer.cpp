// The package room's own writer: parts streamed as the pieces they are
// written in, worksheet parts patched cell by cell, formulas fed by changed
// cells (relative names, intersections, chains), and a whole save over an
// archive in memory.
#include "package/book_writer.hpp"
#include "package/dependents.hpp"
#include "package/error.hpp"
#include "package/sheet_stream.hpp"
#include "package/tokens.hpp"
#include "support.hpp"
#include "unit.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <random>

using namespace tp;

namespace {

// Keeps the streamed tokens both joined and one by one, so tests can check the bytes and also
// where each piece ends.
struct Joined : xml::TokenSink {
    std::string text;
    std::vector<std::string> pieces;
    void token(const char* s, size_t n) override {
        text.append(s, n);
        pieces.emplace_back(s, n);
    }
};

// Hands `data` over in pieces cut at `cuts`.
std::function<void(const pkg::Pieces&)> in_pieces(const std::string& data, std::vector<size_t> cuts) {
    // data and cuts are captured by value, so the function stays valid after the caller's
    // temporaries are gone. Cuts are expected in ascending order. A cut at or before the current
    // position, or at or past the end, is skipped, so no empty piece is handed on. The rest of the
    // data always goes last. For example, 10 bytes with cuts {3, 3, 12} give the pieces [0,3) and
    // [3,10).
    return [data, cuts](const pkg::Pieces& each) {
        size_t at = 0;
        for (size_t cut : cuts) {
            if (cut <= at || cut >= data.size()) continue;
            each(data.data() + at, cut - at);
            at = cut;
        }
        each(data.data() + at, data.size() - at);
    };
}

// The documents cover a declaration ending in CRLF, a single-quoted attribute holding a double
// quote, '>' inside a comment and an attribute, CDATA that looks like a tag, and a processing
// instruction. They also cover a UTF-8 byte order mark with prefixed elements and xml:space, and
// character references next to multi-byte UTF-8.
const char* const kDocuments[] = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<a x=\"1&gt;2\" y='q\"'><!-- c > d -->"
    "<b>t&amp;u<![CDATA[<not a tag>]]></b><?pi data?><c/></a>\n",
    "\xEF\xBB\xBF<x:w xmlns:x=\"u\"><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t xml:space=\"preserve\"> a </x:t></x:is>"
    "</x:c></x:w>",
    "<r><e a=\"&#10;&#x41;\">\xC3\xA9\xE2\x9C\x93</e></r>",
};

}  // namespace

TEST(a_part_streams_as_its_own_bytes_however_it_is_cut) {
    std::mt19937 rng(7);
    for (const char* doc : kDocuments) {
        const std::string data(doc);
        // body is 3 when the document starts with a UTF-8 byte order mark, and 0 otherwise. The
        // checked stream leaves that mark out.
        const size_t body = data.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        for (int round = 0; round < 50; ++round) {
            std::vector<size_t> cuts;
            // Each round uses round % 6 cuts, from 0 to 5, at random places, sorted because
            // in_pieces expects ascending cuts.
            for (int k = 0; k < round % 6; ++k) cuts.push_back(rng() % data.size());
            std::sort(cuts.begin(), cuts.end());
            Joined checked, split;
            xml::stream_tokens(unit::system_expat(), in_pieces(data, cuts), checked, "p.xml");
            xml::split_tokens(in_pieces(data, cuts), split);
            CHECK_EQ(checked.text, data.substr(body));
            // split_tokens may keep the byte order mark, so only the tail of its output is
            // compared.
            CHECK_EQ(split.text.substr(split.text.size() - checked.text.size()), checked.text);
            // Tags come whole from both.
            xml::Classifier classify;
            // Every piece that is not text ends in '>', except the CDATA opener, which comes as a
            // piece of its own.
            for (const std::string& p : split.pieces)
                if (classify(p) != xml::Piece::text) CHECK(p.back() == '>' || p == "<![CDATA[");
        }
    }
    Joined sink;
    // A DOCTYPE throws, and so does a mismatched end tag, even when the text is cut at byte 3.
    CHECK_THROWS(pkg::Error,
                 xml::stream_tokens(unit::system_expat(), in_pieces("<!DOCTYPE a><a/>", {}), sink, "d.xml"));
    CHECK_THROWS(pkg::Error, xml::stream_tokens(unit::system_expat(), in_pieces("<a><b></a>", {3}), sink, "d.xml"));
}

TEST(tags_read_their_attributes_as_written) {
    // read_tag splits the name at the colon, and the prefix keeps the colon. It records whether
    // the tag closes itself and returns attribute values raw in either quote style; only unescape
    // decodes them.
    const xml::Tag tag = xml::read_tag("<x:c r=\"B7\" s='3' t=\"a&amp;b\"/>");
    CHECK_EQ(std::string(tag.name), std::string("x:c"));
    CHECK_EQ(std::string(tag.local()), std::string("c"));
    CHECK_EQ(std::string(tag.prefix()), std::string("x:"));
    CHECK(tag.empty);
    std::string_view v;
    CHECK(tag.get("s", v) && v == "3");
    CHECK(tag.get("t", v) && xml::unescape(v) == "a&b");
    CHECK(!tag.get("ref", v));
    CHECK_EQ(tag.attributes().size(), (size_t)3);
    // unescape decodes named, decimal and hexadecimal references.
    CHECK_EQ(xml::unescape("&lt;&#65;&#x42;&quot;"), std::string("<AB\""));
}

namespace {

// Row 1 holds a shared-string A1 and a styled number C1, and row 3 holds two formulas. A fourth
// row has no r, and neither do its two cells, so they become A4 and B4. Merged cells follow the
// sheet data.
const char kSheet[] =
    "<?xml version=\"1.0\"?>\n<worksheet xmlns=\"m\"><dimension ref=\"A1:C3\"/><sheetData>"
    "<row r=\"1\" spans=\"1:3\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" s=\"2\"><v>1.5</v></c></row>"
    "<row r=\"3\"><c r=\"B3\"><f>A1*2</f><v>4</v></c><c r=\"C3\" t=\"str\"><f>\"x\"&amp;A1</f><v>xa</v></c></row>"
    "<row><c><v>7</v></c><c><v>8</v></c></row>"
    "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"E1:F1\"/></mergeCells></worksheet>";

std::unique_ptr<pkg::Package> package_of(std::vector<std::pair<std::string, std::string>> parts) {
    std::unique_ptr<pkg::Archive> archive(new unit::MemoryArchive(std::move(parts)));
    return std::unique_ptr<pkg::Package>(new pkg::Package(std::move(archive), unit::system_expat(), "f.xlsx"));
}

// Patches "s.xml" with the edit and collects the streamed output into one string.
std::string patched(pkg::Package& p, const pkg::SheetEdit& edit) {
    std::string out;
    pkg::patch_sheet(p, "s.xml", edit, [&](const char* s, size_t n) { out.append(s, n); });
    return out;
}

// Builds a CellWrite of the given kind and value and leaves its other fields at their defaults.
pkg::CellWrite write(pkg::Kind kind, const char* value) {
    pkg::CellWrite w;
    w.kind = kind;
    w.value = value;
    return w;
}

// Keeps scanned cells by key, where a later cell with the same key replaces the earlier one, and
// keeps merged ranges in the order they come.
struct Collect : pkg::SheetVisitor {
    std::map<uint64_t, pkg::ScannedCell> cells;
    std::vector<std::string> merged_ranges;
    void cell(const pkg::ScannedCell& c) override { cells[pkg::key(c.row, c.column)] = c; }
    void merged(const std::string& r) override { merged_ranges.push_back(r); }
};

}  // namespace

TEST(a_sheet_part_is_scanned_cell_by_cell) {
    auto p = package_of({{"s.xml", kSheet}});
    Collect seen;
    pkg::scan_sheet(*p, "s.xml", seen);
    // The six cells are A1, C1, B3, C3, A4 and B4.
    CHECK_EQ(seen.cells.size(), (size_t)6);
    CHECK(seen.cells[pkg::key(1, 3)].cell.kind == pkg::Kind::number && seen.cells[pkg::key(1, 3)].style == "2");
    CHECK(seen.cells[pkg::key(3, 3)].cell.kind == pkg::Kind::formula);
    // A formula cell holds its formula text, with &amp; decoded, as value and its cached <v> as
    // result.
    CHECK_EQ(seen.cells[pkg::key(3, 3)].cell.value, std::string("\"x\"&A1"));
    CHECK_EQ(seen.cells[pkg::key(3, 3)].cell.result, std::string("xa"));
    // A row and cells without positions follow the ones before them.
    CHECK_EQ(seen.cells[pkg::key(4, 2)].cell.value, std::string("8"));
    CHECK_EQ(seen.merged_ranges.size(), (size_t)1);
}

// Keys fall below span, so duplicates are common, and std::map serves as the check, where the last
// put of a key wins. The table is settled before it is asked. Keys asked go up to span + 1, so
// misses are tested too. The cursor `at` is carried from one look-up to the next. Half the rounds
// ask in sorted order and half at random.
TEST(a_cell_table_finds_what_a_map_finds_in_any_order_of_look_ups) {
    std::mt19937_64 random(11);
    for (int round = 0; round < 200; ++round) {
        pkg::CellTable<int> table;
        std::map<uint64_t, int> reference;
        const int n = int(random() % 60), span = 1 + int(random() % 100);
        for (int i = 0; i < n; ++i) {
            const uint64_t k = random() % uint64_t(span);
            table.put(k, i);
            reference[k] = i;  // the last put of a key stays
        }
        table.settle();
        CHECK_EQ(table.size(), reference.size());
        std::vector<uint64_t> asked;
        for (int i = 0; i < 3 * span; ++i) asked.push_back(random() % uint64_t(span + 2));
        if (round % 2) std::sort(asked.begin(), asked.end());  // as a sheet's cells come
        size_t at = 0;
        for (uint64_t k : asked) {
            const int* found = table.find(k, at);
            auto expected = reference.find(k);
            CHECK_EQ(found != nullptr, expected != reference.end());
            if (found && expected != reference.end()) CHECK_EQ(*found, expected->second);
        }
    }
}

TEST(a_sheet_part_is_patched_only_where_it_changes) {
    auto p = package_of({{"s.xml", kSheet}});
    // An empty edit gives the part back byte for byte.
    CHECK_EQ(patched(*p, pkg::SheetEdit()), std::string(kSheet));

    pkg::SheetEdit edit;
    edit.writes[pkg::key(1, 3)] = write(pkg::Kind::text, " a<b ");      // replaced, its style kept
    edit.writes[pkg::key(1, 2)] = write(pkg::Kind::number, "2.5");       // a new cell in a row
    edit.writes[pkg::key(2, 1)] = write(pkg::Kind::boolean, "1");        // a new row between two
    edit.writes[pkg::key(4, 1)] = write(pkg::Kind::none, "");            // a cell that goes
    edit.writes[pkg::key(9, 7)] = write(pkg::Kind::number, "1");         // a new row at the end
    // C3's cached result is marked for dropping. In the output C3 keeps its formula but loses both
    // <v> and t="str".
    edit.results.put(pkg::key(3, 3));
    edit.results.settle();
    const std::string out = patched(*p, edit);
    // The dimension grows from A1:C3 to A1:G9 to take in the new G9.
    CHECK(out.find("<dimension ref=\"A1:G9\"/>") != std::string::npos);
    // B1 goes between A1 and C1 in column order, and row 1 loses its spans. C1 keeps s="2" and
    // gains t="inlineStr", with "<" escaped and spaces kept through xml:space.
    CHECK(out.find("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>2.5</v></c>"
                   "<c r=\"C1\" s=\"2\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> a&lt;b </t></is></c></row>") !=
          std::string::npos);
    // The new row 2 goes between rows 1 and 3.
    CHECK(out.find("<row r=\"2\"><c r=\"A2\" t=\"b\"><v>1</v></c></row><row r=\"3\">") != std::string::npos);
    // B3 was not marked, so it keeps its cached 4.
    CHECK(out.find("<c r=\"B3\"><f>A1*2</f><v>4</v></c><c r=\"C3\"><f>\"x\"&amp;A1</f></c>") != std::string::npos);
    // The row that went by its place is numbered now, and its cell after the one gone too.
    CHECK(out.find("<row r=\"4\"><c r=\"B4\"><v>8</v></c></row>") != std::string::npos);
    // The new row 9 is appended just before </sheetData>, and the merged cells after it are kept.
    CHECK(out.find("<row r=\"9\"><c r=\"G9\"><v>1</v></c></row></sheetData><mergeCells") != std::string::npos);
    Joined check;
    // stream_tokens throws on output that is not well-formed XML.
    xml::stream_tokens(unit::system_expat(), in_pieces(out, {}), check, "out.xml");

    pkg::SheetEdit bad;
    // The control character \x01 cannot appear in XML 1.0 text, so the patch throws.
    bad.writes[pkg::key(1, 1)] = write(pkg::Kind::text, "a\x01");
    CHECK_THROWS(pkg::Error, patched(*p, bad));
}

TEST(formulas_fed_by_a_change_come_in_the_order_they_are_computed) {
    // refs is called here with the sheet, then the row and column of the formula's cell, both
    // counted from 1. ThisVal's row is relative, so the formula at row 7 reads B7 on Params.
    formula::Resolver resolver({"Params", "Calc"}, {{"ThisVal", -1, "Params!$B1"}, {"First", -1, "Params!$B$2"}});
    // A name relative to its cell reads the row of the formula that uses it.
    formula::Refs refs = resolver.refs("ThisVal*10", 1, 7, 1);
    CHECK(!refs.unresolved && refs.areas.size() == 1 && refs.areas[0].r1 == 7 && refs.areas[0].c1 == 2);
    // The space between the two ranges takes their intersection. B2:B20 and A5:G5 meet only at B5,
    // so the result is r1 = r2 = 5 and c1 = 2.
    refs = resolver.refs("SUM(Params!B2:B20 Params!A5:G5)", 1);
    CHECK(refs.areas.size() == 1 && refs.areas[0].r1 == 5 && refs.areas[0].r2 == 5 && refs.areas[0].c1 == 2);
    refs = resolver.refs("SUM(Params!B2:B3 Params!B5:B6)", 1);   // nothing in common
    CHECK(refs.areas.empty() && !refs.unresolved);

    // The first three fields are the sheet, row and column of each formula, so formula 0 sits at
    // Calc!C1 and formula 1 at Calc!B1.
    std::vector<pkg::Formula> formulas = {
        {1, 1, 3, "B1+1", 0, ""},          // 0: reads 1
        {1, 1, 2, "ThisVal", 0, ""},       // 1: row 1 -> Params!B1
        {1, 2, 2, "ThisVal", 0, ""},       // 2: row 2 -> Params!B2: fed
        {1, 3, 1, "C1*First", 0, ""},      // 3: reads 0 (fed through 1? no) and First (B2): fed
        {1, 4, 1, "A3+B2", 0, ""},         // 4: reads 3 and 2
        {1, 5, 1, "NOW()", 0, ""},         // 5: cannot be known: fed by any change
    };
    // The change is Params!B2, given as sheet 0, row 2, column 2. The answer lists indexes into
    // formulas in the order they are to be computed.
    const std::vector<size_t> order = pkg::fed_by(formulas, {{0, 2, 2}}, resolver, 2);
    CHECK_EQ(order.size(), (size_t)4);
    std::map<size_t, size_t> at;
    for (size_t i = 0; i < order.size(); ++i) at[order[i]] = i;
    CHECK(!at.count(0) && !at.count(1));
    CHECK(at.count(2) && at.count(3) && at.count(4) && at.count(5));
    // Formula 4 reads both 3 and 2, so it must come after both.
    CHECK(at[4] > at[3] && at[4] > at[2]);
    // With no changed cells nothing is fed, not even NOW().
    CHECK(pkg::fed_by(formulas, {}, resolver, 2).empty());
}

namespace {

// Records each written part in order, whether it is copied from the source archive, replaced with
// new data, or streamed in pieces and joined. of gives the first part with a name, or "(missing)".
struct MemoryWriter : pkg::ArchiveWriter {
    std::vector<std::pair<std::string, std::string>> parts;
    bool finished = false;
    void copy(pkg::Archive& from, size_t index) override { parts.emplace_back(from.name(index), from.read(index)); }
    void replace(pkg::Archive& from, size_t index, const std::string& data) override {
        parts.emplace_back(from.name(index), data);
    }
    void replace_stream(pkg::Archive& from, size_t index,
                        const std::function<void(const pkg::Pieces&)>& produce) override {
        std::string data;
        produce([&](const char* s, size_t n) { data.append(s, n); });
        parts.emplace_back(from.name(index), data);
    }
    void add_stream(const std::string& name, const std::function<void(const pkg::Pieces&)>& produce) override {
        std::string data;
        produce([&](const char* s, size_t n) { data.append(s, n); });
        parts.emplace_back(name, data);
    }
    void finish() override { finished = true; }
    std::string of(const std::string& name) const {
        for (const auto& p : parts)
            if (p.first == name) return p.second;
        return "(missing)";
    }
};

const char kRels[] =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
// The workbook's relationships list two worksheets and a calculation chain part.
const char kWorkbookRels[] =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\""
    " Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/"
    "officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet2.xml\"/><Relationship Id=\"rId3\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain\" Target=\"calcChain.xml\"/>"
    "</Relationships>";
// ThisVal names column B of Params with a relative row, so each user reads its own row.
const char kWorkbook[] =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
    "<sheet name=\"Params\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Calc\" sheetId=\"2\" r:id=\"rId2\"/></sheets>"
    "<definedNames><definedName name=\"ThisVal\">Params!$B1</definedName></definedNames></workbook>";
const char kTypes[] =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
    "spreadsheetml.calcChain+xml\"/></Types>";

}  // namespace

// B2 changes from 3.3 to 3.45, and the formula in C2 is overwritten by the value 3. Calc!A2 uses
// ThisVal at row 2, so it reads B2 and is recomputed to 34.5. Calc!A3 reads B3, which is
// unchanged, so it keeps 50.
TEST(a_save_patches_the_sheet_and_what_follows_it_and_copies_the_rest) {
    const std::string params =
        "<worksheet xmlns=\"m\"><sheetData><row r=\"2\"><c r=\"B2\"><v>3.3</v></c><c r=\"C2\"><f>B2*0.9</f>"
        "<v>2.97</v></c></row><row r=\"3\"><c r=\"B3\"><v>5</v></c></row></sheetData></worksheet>";
    const std::string calc =
        "<worksheet xmlns=\"m\"><sheetData><row r=\"2\"><c r=\"A2\"><f>ThisVal*10</f><v>33</v></c></row>"
        "<row r=\"3\"><c r=\"A3\"><f>ThisVal*10</f><v>50</v></c></row></sheetData></worksheet>";
    auto p = package_of({{"[Content_Types].xml", kTypes},
                         {"_rels/.rels", kRels},
                         {"xl/workbook.xml", kWorkbook},
                         {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                         {"xl/worksheets/sheet1.xml", params},
                         {"xl/worksheets/sheet2.xml", calc},
                         {"xl/calcChain.xml", "<calcChain xmlns=\"m\"/>"},
                         {"xl/media/image1.png", "\x89PNG"}});
    pkg::BookWriter writer(*p);
    // Sheets are indexed by title from 0, in workbook order.
    CHECK_EQ(writer.sheet_index("Calc"), 1);
    Collect seen;
    // The tests call scan, set, prepare and write in that order.
    writer.scan(0, seen);
    pkg::SheetEdit edit;
    edit.writes[pkg::key(2, 2)] = write(pkg::Kind::number, "3.45");
    edit.writes[pkg::key(2, 3)] = write(pkg::Kind::number, "3");          // a formula becomes a value
    writer.set(0, edit);
    const pkg::BookWriter::Outcome outcome = writer.prepare();
    CHECK(outcome.changed);
    CHECK_EQ(outcome.results_removed, (size_t)0);                     // Calc!A2 reads B2; A3 reads B3
    CHECK_EQ(outcome.recomputed.size(), (size_t)1);
    CHECK(outcome.recomputed[0].result.computed);
    // The title and cell_name of the key at column 1 form the address of the recomputed cell.
    CHECK_EQ(outcome.recomputed[0].title + "!" + pkg::cell_name(pkg::key(outcome.recomputed[0].row, 1)),
             std::string("Calc!A2"));
    MemoryWriter out;
    writer.write(out);
    CHECK(out.finished);
    CHECK_EQ(out.of("xl/media/image1.png"), std::string("\x89PNG"));
    // The calculation chain part is dropped, along with its relationship and its content type.
    CHECK_EQ(out.of("xl/calcChain.xml"), std::string("(missing)"));
    CHECK(out.of("xl/_rels/workbook.xml.rels").find("calcChain") == std::string::npos);
    CHECK(out.of("[Content_Types].xml").find("calcChain") == std::string::npos);
    // The workbook gets a calcPr asking for full calculation on load, placed just before its end
    // tag.
    CHECK(out.of("xl/workbook.xml").find("<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/></workbook>") !=
          std::string::npos);
    CHECK(out.of("xl/worksheets/sheet2.xml").find("<c r=\"A2\"><f>ThisVal*10</f><v>34.5</v></c>") !=
          std::string::npos);
    CHECK(out.of("xl/worksheets/sheet2.xml").find("<c r=\"A3\"><f>ThisVal*10</f><v>50</v></c>") != std::string::npos);
    // The overwritten formula C2 keeps no <f>, only the new value.
    CHECK(out.of("xl/worksheets/sheet1.xml").find("<c r=\"B2\"><v>3.45</v></c><c r=\"C2\"><v>3</v></c>") !=
          std::string::npos);
}

TEST(every_formula_cell_a_save_overwrites_is_a_formula_no_longer) {
    // Values in B of every row, a formula reading them in C of some; the
    // save writes every value and some formula cells, in rows stored in
    // order or shuffled. The formulas left are each fed; those overwritten
    // none (a formula taken for one still would be recomputed).
    std::mt19937 random(11);
    for (bool shuffled : {false, true}) {
        std::vector<uint32_t> rows, formula_rows, overwritten;
        for (uint32_t r = 2; r < 150; ++r) rows.push_back(r);
        // Every row that is a multiple of 9 holds a formula, and about one row in six at random
        // does too. About one in three of the formula rows are then overwritten.
        for (uint32_t r : rows)
            if (r % 9 == 0 || random() % 6 == 0) formula_rows.push_back(r);
        for (uint32_t r : formula_rows)
            if (random() % 3 == 0) overwritten.push_back(r);
        // Only the order of rows in the XML is shuffled. formula_rows stays ascending, and fed is
        // sorted before the comparison.
        if (shuffled) std::shuffle(rows.begin(), rows.end(), random);
        std::string sheet = "<worksheet xmlns=\"m\"><sheetData>";
        for (uint32_t r : rows) {
            const std::string n = std::to_string(r);
            sheet += "<row r=\"" + n + "\"><c r=\"B" + n + "\"><v>" + n + "</v></c>";
            if (std::count(formula_rows.begin(), formula_rows.end(), r))
                sheet += "<c r=\"C" + n + "\"><f>B" + n + "*2</f><v>" + std::to_string(2 * r) + "</v></c>";
            sheet += "</row>";
        }
        sheet += "</sheetData></worksheet>";
        auto p = package_of({{"[Content_Types].xml", kTypes},
                             {"_rels/.rels", kRels},
                             {"xl/workbook.xml", kWorkbook},
                             {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                             {"xl/worksheets/sheet1.xml", sheet},
                             {"xl/worksheets/sheet2.xml", "<worksheet xmlns=\"m\"><sheetData/></worksheet>"}});
        pkg::BookWriter writer(*p);
        Collect seen;
        writer.scan(0, seen);
        pkg::SheetEdit edit;
        // Every B is written, so each formula left in C reads a changed cell.
        for (uint32_t r : rows) edit.writes[pkg::key(r, 2)] = write(pkg::Kind::number, "1");
        for (uint32_t r : overwritten) edit.writes[pkg::key(r, 3)] = write(pkg::Kind::number, "5");
        writer.set(0, edit);
        const pkg::BookWriter::Outcome outcome = writer.prepare();
        std::vector<uint32_t> fed, left;
        for (const pkg::BookWriter::Recomputed& r : outcome.recomputed) fed.push_back(r.row);
        for (uint32_t r : formula_rows)
            if (!std::count(overwritten.begin(), overwritten.end(), r)) left.push_back(r);
        std::sort(fed.begin(), fed.end());
        // The check needs both kinds of formula row to be present, or it proves nothing.
        CHECK(!overwritten.empty() && !left.empty());
        CHECK(fed == left);
    }
}

namespace {

// UTF-16 (little-endian, with its byte order mark) of an ASCII text.
std::string utf16(const std::string& ascii) {
    // Appends a zero high byte after each character, following a little-endian byte order mark.
    // This is only right for ASCII input.
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Whether a save that writes into the sheet scans it without Unpatchable.
bool save_scans(pkg::Package& p) {
    pkg::BookWriter writer(p);
    Collect seen;
    // Only Unpatchable turns into false; any other exception propagates.
    try {
        writer.scan(0, seen);
    } catch (const pkg::Unpatchable&) {
        return false;
    }
    return true;
}

}  // namespace

// The accepted parts are a plain sheet, one with a byte order mark, one with rows and cells
// without positions, and one declared Latin-1 whose bytes are all ASCII. The refused parts are
// Latin-1 with a byte above 127, UTF-16, row 0, row 1048577, a cell outside its row, column XFE,
// and a cell without a position after XFD. takes_unchanged must agree with whether a scan throws
// Unpatchable.
TEST(the_writer_takes_an_unchanged_sheet_where_a_save_scans_it) {
    const std::string row = "<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>x</t></is></c><c r=\"C2\"><v>1</v></c></row>";
    const std::string sheet = "<worksheet xmlns=\"m\"><sheetData>" + row + "</sheetData></worksheet>";
    const std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    const struct {
        std::string part;
        bool takes;
    } cases[] = {
        {sheet, true},
        {"\xEF\xBB\xBF" + sheet, true},
        {"<worksheet xmlns=\"m\"><sheetData><row><c><v>1</v></c><c/></row></sheetData></worksheet>", true},
        {latin + sheet, true},                                               // ASCII: the same bytes
        {latin + "<worksheet xmlns=\"m\"><!-- \xB0" "C -->" "<sheetData/></worksheet>", false},
        {utf16(sheet), false},
        {"<worksheet xmlns=\"m\"><sheetData><row r=\"0\"/></sheetData></worksheet>", false},
        {"<worksheet xmlns=\"m\"><sheetData><row r=\"1048577\"/></sheetData></worksheet>", false},
        {"<worksheet xmlns=\"m\"><sheetData><row r=\"2\"><c r=\"B3\"><v>1</v></c></row></sheetData></worksheet>", false},
        {"<worksheet xmlns=\"m\"><sheetData><row r=\"2\"><c r=\"XFE2\"/></row></sheetData></worksheet>", false},
        {"<worksheet xmlns=\"m\"><sheetData><row r=\"2\"><c r=\"XFD2\"/><c/></row></sheetData></worksheet>", false},
    };
    for (const auto& c : cases) {
        auto p = package_of({{"[Content_Types].xml", kTypes},
                             {"_rels/.rels", kRels},
                             {"xl/workbook.xml", kWorkbook},
                             {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                             {"xl/worksheets/sheet1.xml", c.part}});
        pkg::BookWriter writer(*p);
        CHECK_EQ(writer.takes_unchanged({0}), c.takes);
        CHECK_EQ(save_scans(*p), c.takes);
        // Calc's part is missing: no save of it is the writer's.
        CHECK(!writer.takes_unchanged({0, 1}));
    }
    auto broken = package_of({{"[Content_Types].xml", kTypes},
                              {"_rels/.rels", kRels},
                              {"xl/workbook.xml", kWorkbook},
                              {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                              {"xl/worksheets/sheet1.xml", "<worksheet><sheetData></worksheet>"}});
    pkg::BookWriter writer(*broken);
    // Malformed XML throws instead of giving a false answer.
    CHECK_THROWS(pkg::Error, writer.takes_unchanged({0}));
}

// For each row, FilledRefs must give the same resolved flag and the same areas, field by field and
// in the same order, as a fresh resolver.refs call.
TEST(filled_references_are_what_each_formula_reads) {
    // Fills of random formulas: each template's relative rows count from the
    // cell, and its formulas are asked for in random rows, the sheet's edges
    // among them; the fill's areas must be what the resolver reads.
    formula::Resolver resolver({"Params", "Calc"},
                               {{"Here", -1, "Params!$B1"}, {"Below", -1, "Params!B2:B3"}, {"Fixed", -1, "$C$2"}});
    std::mt19937_64 random(5);
    const uint32_t max_row = formula::kMaxRow;
    for (int round = 0; round < 400; ++round) {
        struct Part {
            int kind;       // 0 cell, 1 range, 2 rows, 3 column, 4 name, 5 text, 6 indirect
            int64_t a, b;   // rows: offsets from the cell where relative
            bool abs_a, abs_b;
        };
        std::vector<Part> parts(1 + random() % 3);
        for (Part& p : parts) {
            p.kind = int(random() % 7);
            const int64_t spread[] = {0, 1, -1, 5, -5, 1000, -3};
            p.a = spread[random() % 7];
            p.b = spread[random() % 7];
            p.abs_a = random() % 3 == 0;
            p.abs_b = random() % 3 == 0;
            // An absolute row is replaced by a fixed row from 1 to 9.
            if (p.abs_a) p.a = 1 + int64_t(random() % 9);
            if (p.abs_b) p.b = 1 + int64_t(random() % 9);
        }
        // The sheet prefix depends on the part's place: the first part has none, the second
        // "Calc!", and the third the 3-D "Params:Calc!".
        const char* const sheet_of[] = {"", "Calc!", "Params:Calc!"};
        const int sheet = int(random() % 2);
        const uint32_t column = 1 + uint32_t(random() % 4);
        auto text_at = [&](uint32_t row, std::string& out) {
            out.clear();
            for (size_t i = 0; i < parts.size(); ++i) {
                const Part& p = parts[i];
                // A relative row is the cell's row plus the offset. At row 3 an offset of -5 gives
                // -2, so that row is skipped.
                const int64_t ra = p.abs_a ? p.a : int64_t(row) + p.a, rb = p.abs_b ? p.b : int64_t(row) + p.b;
                if (ra < 1 || ra > max_row || rb < 1 || rb > max_row) return false;
                const std::string a = (p.abs_a ? "$" : "") + std::to_string(ra);
                const std::string b = (p.abs_b ? "$" : "") + std::to_string(rb);
                if (i) out += "+";
                const std::string on = sheet_of[i % 3];
                switch (p.kind) {
                    case 0: out += on + "B" + a; break;
                    case 1: out += "SUM(" + on + "A" + a + ":C" + b + ")"; break;
                    case 2: out += "SUM(" + on + a + ":" + b + ")"; break;
                    case 3: out += "SUM(" + on + "D:D)"; break;
                    // Here is a name with a relative row, Below a relative range, and Fixed an
                    // absolute cell with no sheet.
                    case 4: out += i % 2 ? "Here" : "SUM(Below)+Fixed"; break;
                    // The reference here sits inside a string literal.
                    case 5: out += "LEN(\"A" + a + "\")"; break;
                    default: out += "INDIRECT(\"B" + a + "\")"; break;
                }
            }
            return true;
        };
        pkg::FilledRefs filled(resolver);
        std::string text;
        for (int k = 0; k < 12; ++k) {
            // The edges sit at both ends of the sheet, so the offsets ±1, ±5 and 1000 can cross
            // them.
            const uint32_t edges[] = {1, 2, 3, 6, 7, 1000, max_row - 1, max_row, max_row - 6};
            const uint32_t row = random() % 2 ? edges[random() % 9] : 1 + uint32_t(random() % 50);
            if (!text_at(row, text)) continue;
            uint32_t number = 0;
            const formula::Refs got = filled.refs(text, sheet, row, column, number);
            const formula::Refs expected = resolver.refs(text, sheet, row, column);
            CHECK_EQ(got.unresolved, expected.unresolved);
            CHECK_EQ(got.areas.size(), expected.areas.size());
            for (size_t i = 0; i < got.areas.size() && i < expected.areas.size(); ++i) {
                const formula::Area &g = got.areas[i], &e = expected.areas[i];
                CHECK(g.first == e.first && g.last == e.last && g.r1 == e.r1 && g.c1 == e.c1 && g.r2 == e.r2 &&
                      g.c2 == e.c2);
            }
        }
    }
}
