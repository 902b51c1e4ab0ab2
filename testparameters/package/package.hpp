// A workbook package (a zip of XML parts): its entries, the workbook part
// with its sheets and defined names, the shared strings, and the cells of
// each sheet resolved to their content.
#pragma once

#include "package/archive.hpp"
#include "package/content_types.hpp"
#include "package/references.hpp"
#include "package/relationships.hpp"
#include "package/xml.hpp"

#include <memory>

#include <map>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

namespace tp::pkg {

// Position of a cell: row in the high bits, column in the low 16.
inline uint64_t key(uint32_t row, uint32_t column) { return ((uint64_t)row << 16) | column; }
inline uint32_t key_row(uint64_t k) { return (uint32_t)(k >> 16); }
inline uint32_t key_column(uint64_t k) { return (uint32_t)(k & 0xffff); }

enum class Kind : unsigned char { none, number, text, boolean, error, date, formula };

struct Cell {
    Kind kind = Kind::none;
    // number: its text; text; boolean "0"/"1"; error; date text; formula: its text
    std::string value;
    // formula cells: the kind of formula ('s' shared, 'a' array, 'd' data
    // table, 0 plain), the block an array formula fills, and the stored result
    char formula_type = 0;
    std::string block;
    bool has_result = false;
    Kind result_kind = Kind::none;
    std::string result;
};
using Cells = std::unordered_map<uint64_t, Cell>;

// Whether two cells hold the same content (numbers compared as numbers).
bool same_content(const Cell* a, const Cell* b);

// What a sheet part holds beside its cells, for telling what a save dropped:
// its top-level elements by local name, and its extension lists.
struct SheetProfile {
    std::map<std::string, int> elements;
    std::map<std::string, int> items;  // extension items, controls, objects, by noun
};

struct Sheet {
    std::string title, part;
    std::vector<Relationship> rels;
    Cells cells;
    SheetProfile profile;
    std::vector<std::string> merged;  // the merged ranges ("B3:C4")
    std::vector<uint64_t> unreadable;  // cells of shared strings that the table lacks
    int iso_dates = 0;   // cells of type "d" (ISO 8601 text)
    int dates_lost = 0;  // written sheets: of those, the ones stored as numbers
};

// Texts in one block: the shared strings of a workbook take little more
// room than their characters.
class StringTable {
public:
    size_t size() const { return starts_.size(); }
    bool empty() const { return starts_.empty(); }
    std::string_view view(size_t i) const {
        const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
        return std::string_view(text_.data() + starts_[i], end - starts_[i]);
    }
    std::string operator[](size_t i) const { return std::string(view(i)); }
    // A new, empty text; then more characters of it.
    void start() { starts_.push_back(text_.size()); }
    void append(const char* s, size_t n) { text_.append(s, n); }

private:
    std::string text_;
    std::vector<size_t> starts_;
};

// One part of the package: where its bytes come from, and the bytes once read.
struct Entry {
    std::string name;
    Archive* origin = nullptr;  // the archive that holds it
    size_t index = 0;           // its position there
    bool loaded = false;
    std::string data;
};

class Package {
public:
    // The package in `archive`, its XML read with expat's functions `expat`;
    // `shown` names the file in messages.
    Package(std::unique_ptr<Archive> archive, const expat::CAPI& expat, std::string shown);
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    // The entry of that part name (compared without case), or null.
    Entry* find(const std::string& part);
    // The bytes of a part (read once); null when the package has none.
    const std::string* bytes(const std::string& part);
    // The bytes of a part piece by piece, never held whole (unless read
    // already); nothing for a part the package lacks.
    void pieces(const std::string& part, const Pieces& each);
    // Parses a part with `h` as it streams in, never held whole.
    void parse_streamed(const std::string& part, xml::Handler& h, bool namespaces = true);
    // Parses a part with `h` (names resolved when `namespaces`); a part the
    // package lacks gives no events.
    void parse(const std::string& part, xml::Handler& h, bool namespaces = true);
    // The part re-serialised by `r`.
    std::string rewrite(const std::string& part, xml::Rewriter& r);
    // Relationships of a part, targets resolved to part names (its
    // relationships part parsed once).
    const std::vector<Relationship>& relationships(const std::string& part);
    // Reads workbook.xml, its sheets (title, part) and defined names, and the
    // shared strings (once: later calls do nothing).
    void read_workbook();
    // Reads the relationships of every sheet; with `parse` its profile too,
    // and with `cells` its cells.
    void read_sheets(bool cells = true, bool parse = true);
    // Reads the profile of a sheet (of `sheets`), and with `cells` its cells
    // (those of the first `max_column` columns; 0: all); its date cells (of
    // type "d") are read in any case.
    void read_sheet_part(Sheet& sheet, bool cells, uint32_t max_column = 0);
    // [Content_Types].xml, parsed once.
    const ContentTypes& content_types();
    // The content type the package gives a part ("" when none).
    const std::string& content_type(const std::string& part) { return content_types().of(part); }
    // Whether the content types give the workbook part a macro-enabled type.
    bool declares_macros();
    // An entry of another package, carried into this one by write() (that
    // package must stay open until then).
    void add(Package& from, const Entry& entry);
    // Writes the package: every entry in order, copied as it is from the
    // archive that holds it (its own, or another package's for an entry
    // added), or with the bytes of `replacement` (by entry name). The
    // archives must stay open until it is done.
    void write(ArchiveWriter& out, const std::unordered_map<std::string, std::string>& replacement);
    // Lets the archive go: its file may be written anew.
    void close();

    const expat::CAPI& expat;
    std::string shown;  // names the file in messages
    std::vector<Entry> entries;
    std::string workbook_part;
    std::vector<Relationship> workbook_rels;
    std::vector<Sheet> sheets;
    std::vector<formula::DefinedName> names;
    StringTable shared_strings;
    std::string shared_strings_part;
    // Set before read_workbook(): the shared strings are not read then, but
    // asked for by index (shared_strings_at) where needed.
    bool shared_strings_on_demand = false;
    // The texts of the shared strings of the indexes `wanted` (sorted and made
    // unique here), in that order, into `texts` ("" past the table's end).
    void shared_strings_at(std::vector<size_t>& wanted, StringTable& texts);
    // Runs of the shared strings that carry formatting, and strings whose own
    // text comes before runs (the library's rich-text reader keeps only that
    // text of them).
    int formatted_runs = 0;
    int plain_before_runs = 0;
    std::string calc_full_load;  // fullCalcOnLoad of calcPr as written ("" when absent)
    bool has_calc_pr = false;
    bool date1904 = false;  // workbookPr: dates count from 1904
    // calcPr: whether circular references are computed by iteration, and in
    // at most how many rounds.
    bool iterate = false;
    int iterate_count = 100;

private:
    std::unique_ptr<Archive> archive_;
    std::unordered_map<std::string, size_t> index_;
    bool workbook_read_ = false;
    bool types_read_ = false;
    ContentTypes types_;
    // Relationships by the lowered name of the part that holds them.
    std::unordered_map<std::string, std::vector<Relationship>> relationships_;
};

}  // namespace tp::pkg
