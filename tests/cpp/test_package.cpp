// The package room: part names, relationships, content types, XML under
// its hardening, formula references, and a package read whole.
#include "package/content_types.hpp"
#include "package/error.hpp"
#include "package/package.hpp"
#include "package/references.hpp"
#include "package/relationships.hpp"
#include "support.hpp"
#include "unit.hpp"

#include <memory>

using namespace tp;

// Each case gives a relationship's source part, its target and the part name expected. Targets are
// taken relative to the source's folder, a leading slash makes a target start from the package
// root, and an empty source stands for the package itself. A ".." that would climb above the root
// stays at the root, so "a.xml" with "../../x.xml" gives "x.xml".
TEST(part_names_resolve_as_packages_write_them) {
    const struct { const char *source, *target, *part; } cases[] = {
        {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
        {"xl/worksheets/sheet1.xml", "../drawings/drawing1.xml", "xl/drawings/drawing1.xml"},
        {"xl/workbook.xml", "/xl/styles.xml", "xl/styles.xml"},
        {"", "xl/workbook.xml", "xl/workbook.xml"},
        {"a/b/c.xml", "./../../d.xml", "d.xml"},
        {"a.xml", "../../x.xml", "x.xml"},
    };
    for (const auto& c : cases) CHECK_EQ(pkg::resolve(c.source, c.target), std::string(c.part));
    // The relationships part of a source sits in a "_rels" folder beside it, with ".rels" appended
    // to the name. The empty source maps to "_rels/.rels".
    CHECK_EQ(pkg::rels_part("xl/workbook.xml"), std::string("xl/_rels/workbook.xml.rels"));
    CHECK_EQ(pkg::rels_part(""), std::string("_rels/.rels"));
    std::string source;
    // source_of is the inverse of rels_part. It answers false for a name that is not a
    // relationships part, and that includes a folder that only ends in "_rels", such as "x_rels".
    CHECK(pkg::source_of("xl/_rels/workbook.xml.rels", source) && source == "xl/workbook.xml");
    CHECK(pkg::source_of("_rels/.rels", source) && source.empty());
    CHECK(!pkg::source_of("xl/workbook.xml", source));
    CHECK(!pkg::source_of("xl/x_rels/a.xml.rels", source));
    // unescaped decodes percent escapes. A '%' with nothing after it is kept as written.
    CHECK_EQ(pkg::unescaped("media/a%20b.png"), std::string("media/a b.png"));
    CHECK_EQ(pkg::unescaped("100%"), std::string("100%"));
}

// Each bad text must throw a pkg::Error whose message starts with the context string handed to
// parse. The Quiet handler counts start tags, so the DOCTYPE case can check that no element was
// handed on.
TEST(xml_refuses_doctypes_and_bad_xml_naming_the_part) {
    struct Quiet : xml::Handler {
        int elements = 0;
        void start(const char*, const char**) override { ++elements; }
        void end(const char*) override {}
    };
    const struct { const char* text; const char* message; } bad[] = {
        {"<!DOCTYPE x [<!ENTITY a \"b\">]><x>&a;</x>",
         "f.xlsx: p.xml: a document type declaration is not allowed in a workbook part"},
        {"<x><y></x>", "f.xlsx: p.xml: not well-formed XML (mismatched tag at line 1)"},
        {"", "f.xlsx: p.xml: not well-formed XML (no element found at line 1)"},
    };
    for (const auto& b : bad) {
        Quiet h;
        std::string message;
        // The message stays empty when no error is thrown, so a parse that succeeds fails the
        // check below.
        try {
            xml::parse(unit::system_expat(), b.text, std::strlen(b.text), h, true, "f.xlsx: p.xml");
        } catch (const pkg::Error& e) {
            message = e.what();
        }
        CHECK_EQ(message, std::string(b.message));
        if (std::strstr(b.text, "DOCTYPE")) CHECK_EQ(h.elements, 0);  // nothing after the declaration is read
    }
}

// The Rewriter must give back the input byte for byte. That covers the XML declaration, the
// comment, the namespace prefix, and the entity and character references, which stay escaped as
// &amp;, &lt; and &#13; and are not decoded.
TEST(rewriter_gives_back_what_it_read) {
    const std::string text =
        "<?xml version=\"1.0\"?>\n<a xmlns:r=\"u\"><!-- c --><b r:id=\"x&amp;y\">t &lt; &#13;u</b><c/></a>";
    xml::Rewriter r;
    xml::parse(unit::system_expat(), text.data(), text.size(), r, false, "p");
    CHECK_EQ(r.out, std::string("<?xml version=\"1.0\"?>\n<a xmlns:r=\"u\"><!-- c --><b r:id=\"x&amp;y\">"
                                "t &lt; &#13;u</b><c/></a>"));
}

TEST(references_of_formulas) {
    formula::Resolver resolver({"Params", "Calc"}, {{"Rate", -1, "Params!$B$2"}, {"Local", 1, "Calc!$A$1:$A$3"}});
    struct Case { const char* text; int sheet; bool unresolved; size_t areas; };
    // A formula is unresolved when its inputs cannot be fixed from its text: INDIRECT, an external
    // book "[1]", a table reference, an unknown name and an unclosed string. The area count is
    // checked only for resolved formulas. "Rate*Local" gives one area per name, and the 3-D
    // "'Params:Calc'!A1" counts as one area.
    const Case cases[] = {
        {"B2*2", 0, false, 1},         {"SUM(Params!B2:B9)+Calc!C3", 1, false, 2},
        {"Rate*Local", 1, false, 2},   {"INDIRECT(\"A1\")", 0, true, 0},
        {"[1]Sheet1!A1", 0, true, 0},  {"Table1[Qty]", 0, true, 0},
        {"Nowhere*2", 0, true, 0},     {"\"unclosed", 0, true, 0},
        {"A:A", 0, false, 1},          {"'Params:Calc'!A1", 0, false, 1},
    };
    for (const Case& c : cases) {
        formula::Refs refs = resolver.refs(c.text, c.sheet);
        CHECK_EQ(refs.unresolved, c.unresolved);
        if (!c.unresolved) CHECK_EQ(refs.areas.size(), c.areas);
    }
    uint32_t row = 0, column = 0;
    // XFD1048576 is the last cell, read as row 1048576 and column 16384. XFE is one column past it
    // and is refused.
    CHECK(formula::parse_cell("XFD1048576", 10, row, column) && row == 1048576 && column == 16384);
    CHECK(!formula::parse_cell("XFE1", 4, row, column));
    std::string moved;
    // translate moves relative parts by 2 rows and 1 column. A1 becomes B3 and $B$1 stays. B$2
    // moves only its column to C$2, and Sheet2!C3 becomes D5. Moving A1 up one row would give row
    // 0, so that move fails.
    CHECK(formula::translate("A1+$B$1+B$2+Sheet2!C3", 2, 1, moved) && moved == "B3+$B$1+C$2+Sheet2!D5");
    CHECK(!formula::translate("A1", -1, 0, moved));
}

namespace {

// Wraps the given name and text pairs in an in-memory archive and opens it as a package named
// "f.xlsx", parsed with the system expat.
std::unique_ptr<pkg::Package> package_of(std::vector<std::pair<std::string, std::string>> parts) {
    return std::unique_ptr<pkg::Package>(new pkg::Package(
        std::unique_ptr<pkg::Archive>(new unit::MemoryArchive(std::move(parts))), unit::system_expat(), "f.xlsx"));
}

const char* const kRootRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";

}  // namespace

// The override types the workbook as macro-enabled, so declares_macros is true. The second shared
// string is plain "a" followed by one run "b"; its phonetic rPh text is left out, giving "ab". C2
// is the master of a shared formula over C2:C3, and C3 refers to it only by si="0".
TEST(package_reads_workbook_strings_and_cells) {
    auto p = package_of({
        {"[Content_Types].xml",
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.ms-excel.sheet.macroEnabled.main+xml\"/></Types>"},
        {"_rels/.rels", kRootRels},
        {"xl/workbook.xml",
         "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
         "<workbookPr date1904=\"1\"/><sheets><sheet name=\"Params\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
         "<definedNames><definedName name=\"Rate\">Params!$B$2</definedName></definedNames>"
         "<calcPr fullCalcOnLoad=\"1\"/></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
         "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
        {"xl/sharedStrings.xml",
         "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>VDD</t></si>"
         "<si><t>a</t><r><rPr><b/></rPr><t>b</t></r><rPh><t>x</t></rPh></si></sst>"},
        {"xl/worksheets/sheet1.xml",
         "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
         "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"B2\"><v>3.3</v></c>"
         "<c r=\"C2\"><f t=\"shared\" ref=\"C2:C3\" si=\"0\">B2*0.95</f><v>3.135</v></c>"
         "<c r=\"D2\" t=\"s\"><v>1</v></c></row>"
         "<row r=\"3\"><c r=\"B3\"><v>5</v></c><c r=\"C3\"><f t=\"shared\" si=\"0\"/><v>4.75</v></c></row>"
         "</sheetData><drawing r:id=\"rId9\" xmlns:r=\"r\"/></worksheet>"},
    });
    CHECK(p->declares_macros());
    // read_workbook fills sheets, names, flags and shared strings, and it comes before
    // read_sheets, which fills each sheet's cells.
    p->read_workbook();
    CHECK(p->date1904);
    CHECK_EQ(p->calc_full_load, std::string("1"));
    CHECK_EQ(p->sheets.size(), (size_t)1);
    CHECK_EQ(p->sheets[0].part, std::string("xl/worksheets/sheet1.xml"));
    CHECK_EQ(p->names.size(), (size_t)1);
    CHECK_EQ(p->shared_strings.size(), (size_t)2);
    CHECK_EQ(p->shared_strings[1], std::string("ab"));
    CHECK_EQ(p->plain_before_runs, 1);
    CHECK_EQ(p->formatted_runs, 1);
    p->read_sheets();
    const pkg::Cells& cells = p->sheets[0].cells;
    // key takes the row and then the column, both counted from 1. key(2, 1) is A2, whose shared
    // string index 0 reads as "VDD".
    CHECK_EQ(cells.at(pkg::key(2, 1)).value, std::string("VDD"));
    CHECK(cells.at(pkg::key(2, 2)).kind == pkg::Kind::number);
    CHECK_EQ(cells.at(pkg::key(3, 3)).value, std::string("B3*0.95"));  // the shared formula, moved
    CHECK_EQ(cells.at(pkg::key(3, 3)).result, std::string("4.75"));
    // The drawing element is recorded in the sheet's profile even though the sheet has no
    // relationships part that defines rId9.
    CHECK_EQ(p->sheets[0].profile.elements.count("drawing"), (size_t)1);
    // find matches part names without regard to case. bytes gives nullptr for a part that is
    // absent.
    CHECK(p->find("XL/WORKBOOK.XML") != nullptr);
    CHECK(p->bytes("xl/missing.xml") == nullptr);
}

// A root .rels with no officeDocument relationship makes read_workbook throw.
TEST(package_without_workbook_is_refused) {
    auto p = package_of({{"_rels/.rels", "<Relationships/>"}});
    CHECK_THROWS(pkg::Error, p->read_workbook());
}
