// The plain-XML scanner against expat: over generated fragments, some of
// them outside the subset or not well-formed, what the scanner reads and
// what expat then reads of the rest give expat's events for the whole.
#include "package/error.hpp"
#include "package/xml.hpp"
#include "package/xml_plain.hpp"
#include "support.hpp"
#include "unit.hpp"

#include <random>
#include <string>

using namespace tp;

namespace {

// Events as one text: texts run together, the root element left out.
struct Record : xml::Handler {
    // Both expat (through xml::parse) and the plain scanner report to this Handler, so their
    // events can be compared as strings.
    std::string out;
    // Nesting level; the start seen at depth zero is the root, counted but never written.
    int depth = 0;
    // A tag ends a text run, so text split across several callbacks still gets one leading bar.
    bool in_text = false;
    void start(const char* name, const char** a) override {
        in_text = false;
        // Example: "<root><c a="1">x</c></root>" gives "<c a=[1]>|x</c>".
        if (depth++ == 0) return;
        out += "<" + std::string(name);
        // Attributes come as a null-terminated list of name and value pairs; brackets keep an
        // empty value visible.
        for (; *a; a += 2) out += " " + std::string(a[0]) + "=[" + a[1] + "]";
        out += ">";
    }
    void end(const char* name) override {
        in_text = false;
        if (--depth == 0) return;
        out += "</" + std::string(name) + ">";
    }
    void text(const char* s, int n) override {
        if (!in_text) out += "|";
        in_text = true;
        out.append(s, (size_t)n);
    }
};

// Records as a root's child: depth one is taken already.
struct Inner : Record {
    // The scanner starts inside a root it never sees, so its top-level elements must be written
    // rather than taken for the root.
    Inner() { depth = 1; }
};

const char* const kNames[] = {"row", "c", "v", "f", "is", "t", "x14ac:dy"};
const char* const kTexts[] = {"12", "-0.5", " ", "A1*2", "\n", "\t", "x y", "a>b", "]]", "\xC3\xA9", "\xE2\x82\xAC",
                              "\xF0\x9F\x98\x80", "\xC2\x85", "\xEF\xBF\xBD", "&amp;", "a&lt;b&gt;c", "&#65;&#x20AC;",
                              "&#13;\r\n", "&quot;x&apos;", "&#x1F600;", "]&#93;>", "\r"};
const char* const kValues[] = {"1", "A1", "s", "", "a b", "x>y", "'", "\"", "\xCE\xA9"};
// What lies outside the subset or breaks the XML, put in at random.
const char* const kOdd[] = {"&amp;", "&#65;", "<!--c-->", "<![CDATA[x]]>", "<?p x?>", "\r\n", "\r", "\xC3\xA9",
                            "\x01", "]]>", "<", ">", "&", " ", "=", "\"", "'", "/", "</c>", "<c/>", "<1/>",
                            "\t", "\x7F", "<a b=\"1\" b=\"2\"/>", "<a b='x\ty'/>", "<a b=\"1\"c=\"2\"/>", "<a/ >",
                            "<a b=c/>", "< a/>", "<a b=\"<\"/>", "</ a>", "\xC0\xAF", "\xED\xA0\x80", "\xEF\xBF\xBE",
                            "\xF4\x90\x80\x80", "\x80", "\xC2", "\xF0\x9F", "\xE0\x9F\xBF", "\xF5\x80\x80\x80",
                            "<\xC3\xA9/>", "\xEF\xBF\xBF", "&#0;", "&#xD800;", "&#xFFFE;", "&foo;", "&#X41;", "&#;",
                            "&#x110000;", "&#99999999999;", "&amp", "&#x41", "]]>", "&#0000000000065;"};

std::string element(std::mt19937& rng, int depth) {
    const std::string name = kNames[rng() % (sizeof kNames / sizeof *kNames)];
    std::string s = "<" + name;
    // Zero to two attributes named by the countdown: two gives 'c' then 'b', so no tag repeats a
    // name.
    for (unsigned n = rng() % 3; n; --n) {
        const char* q = rng() % 4 ? "\"" : "'";
        const char* v = kValues[rng() % (sizeof kValues / sizeof *kValues)];
        // A value starting with the chosen quote would end early, so it becomes "q"; the empty
        // value is kept.
        if (*v == *q) v = "q";
        s += (rng() % 5 ? " " : "\n  ") + std::string(1, (char)('a' + n)) + (rng() % 6 ? "=" : " = ") + q + v + q;
    }
    if (rng() % 4 == 0) return s + (rng() % 2 ? "/>" : " />");
    s += rng() % 8 ? ">" : "\t>";
    // Children only below depth three, each an element or a text from kTexts.
    for (unsigned n = depth < 3 ? rng() % 4 : 0; n; --n)
        s += rng() % 2 ? element(rng, depth + 1) : std::string(kTexts[rng() % (sizeof kTexts / sizeof *kTexts)]);
    return s + "</" + name + (rng() % 8 ? ">" : " >");
}

// A pkg::Error marks the document as not well-formed; events seen before it are still returned.
std::string expat_events(const std::string& document, bool& well_formed) {
    Record r;
    well_formed = true;
    try {
        xml::parse(unit::system_expat(), document.data(), document.size(), r, false, "part");
    } catch (const pkg::Error&) {
        well_formed = false;
    }
    return r.out;
}

}  // namespace

// Over 4000 rounds, the scanner plus expat must reproduce what expat alone reads of the same
// document.
TEST(plain_scanner_reads_as_expat_does) {
    std::mt19937 rng(20261213);
    int scanned_whole = 0, handed_over = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string body;
        for (unsigned n = 1 + rng() % 4; n; --n) body += (rng() % 3 ? "" : "\n ") + element(rng, 0);
        // Rounds divisible by three stay as generated; the others get zero or one kOdd piece at a
        // random place.
        for (unsigned n = round % 3 ? rng() % 2 : 0; n; --n)
            body.insert(rng() % (body.size() + 1), kOdd[rng() % (sizeof kOdd / sizeof *kOdd)]);
        const std::string document = "<root>" + body + "</root>";
        bool well_formed = false;
        const std::string whole = expat_events(document, well_formed);

        Inner scanned;
        xml::PlainElements scanner;
        xml::PlainElements::Stop stop;
        // The scanner gets the body and the closing root tag, not the opening one.
        const std::string rest = body + "</root>";
        const size_t read = scanner.scan(rest.data(), rest.size(), scanned, stop);
        CHECK(stop != xml::PlainElements::Stop::more);
        // Stopping exactly at "</root>" means every element was scanned; stopping earlier hands
        // the rest to expat.
        if (rest.compare(read, std::string::npos, "</root>") == 0)
            ++scanned_whole;
        else
            ++handed_over;
        bool rest_well_formed = false;
        // expat reads the unread rest under a fresh "<root>", as if it had gone on from the
        // scanner's stop.
        const std::string after = expat_events("<root>" + rest.substr(read), rest_well_formed);
        // A broken document must still fail in the rest, so the scanner may not accept or read
        // past what expat rejects.
        CHECK_EQ(rest_well_formed, well_formed);
        // A text run split between the two sides would gain a second bar, so the scanner must also
        // stop outside text runs.
        if (well_formed) CHECK_EQ(scanned.out + after, whole);
    }
    // Both ways taken often.
    CHECK(scanned_whole > 1000);
    CHECK(handed_over > 1000);
}

TEST(plain_scanner_waits_for_whole_elements) {
    const std::string body =
        "<row r=\"2\"><c r=\"A2\"><v>1</v></c></row>\r\n<row r=\"3\"/><row r=\"4\"><c><v>2</v></c></row>";
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        Inner scanned;
        xml::PlainElements scanner;
        xml::PlainElements::Stop stop;
        const size_t read = scanner.scan(body.data(), cut, scanned, stop);
        // Without the closing root tag the scanner always waits for more, whatever it has read.
        CHECK(stop == xml::PlainElements::Stop::more);
        // Only whole rows, each with the white space before it.
        const size_t rows = cut < 39 ? 0 : cut < 53 ? 39 : cut < body.size() ? 53 : body.size();
        CHECK_EQ(read, rows);
    }
}

TEST(plain_scanner_leaves_tags_of_many_attributes_to_expat) {
    for (int count : {32, 33}) {
        std::string tag = "<c";
        for (int i = 0; i < count; ++i) tag += " a" + std::to_string(i) + "=\"1\"";
        const std::string body = "<row/>" + tag + "/></root>";
        Inner scanned;
        xml::PlainElements scanner;
        xml::PlainElements::Stop stop;
        const size_t read = scanner.scan(body.data(), body.size(), scanned, stop);
        // With 32 attributes both tags are read and the scan stops at "</root>", 7 bytes from the
        // end; with 33 it stops with other after the 6 bytes of "<row/>".
        CHECK(stop == (count == 32 ? xml::PlainElements::Stop::close : xml::PlainElements::Stop::other));
        CHECK_EQ(read, count == 32 ? body.size() - 7 : (size_t)6);
    }
}
