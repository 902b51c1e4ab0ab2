// The values of a worksheet part as the library's read-only reader yields
// them: rows numbered on from row 2 (rows the part lacks come as empty rows,
// a row whose number is not above the one before is dropped), the raw
// content of the first seven columns of each, read while the part is
// inflated and parsed piece by piece, never held whole.
//
// The reader knows a common subset of what a sheet part may hold. Where it
// meets anything else (a cell type it does not convert, a number or index
// it would have to guess at, an element that the library would interpret,
// XML that is not well-formed, a damaged entry) it stops and says from which
// row on the library must read the part itself; the rows before that point
// are the ones the library yields too. Elements outside the sheet data are
// handed to the caller as small documents, for the caller to judge.
#pragma once

#include "package/expat.hpp"
#include "package/zip.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tp::pkg::values {

extern const char* const kMainNamespace;
constexpr int kColumns = 7;
constexpr uint64_t kNoStop = UINT64_MAX;

enum class Kind : uint8_t {
    empty,    // None
    number,   // `text` is the number as written (int or float by the library's rule)
    shared,   // `index` into the shared strings
    text,     // `text` as it stands
    boolean,  // `truth`
};

struct Value {
    Kind kind = Kind::empty;
    bool truth = false;
    uint32_t style = 0;  // numbers: the cell's style index
    uint32_t index = 0;
    std::string text;
};

struct Row {
    Value cells[kColumns];
    // Numbers beyond the seven columns whose style makes them dates: the
    // library converts them too (and may fail on them). (text, style)
    std::vector<std::pair<std::string, uint32_t>> dated_beyond;
};

// Receives what the reader read, in order. Rows are handed over only once
// the part has been read far enough past them that no damage found later
// can concern them (or the part ended whole).
class Sink {
public:
    virtual ~Sink() = default;
    // A document holding the part's root and its elements before the sheet
    // data (an empty <sheetData/> in its place), "" when there are none;
    // once, before any row.
    virtual void leading(const std::string& document) = 0;
    virtual void row(Row& row) = 0;
    virtual void empty_rows(uint64_t count) = 0;
    // The same for the elements after the sheet data; once, after the last
    // row, when the part ended whole.
    virtual void trailing(const std::string& document) = 0;
};

// What a sheet part holds in its first seven columns besides values, read
// on the same pass when asked for (Options::extras).
struct Extras {
    struct Formula {
        uint64_t row;  // the row's number as the library counts it
        uint32_t column;
        std::string text;  // without "="; shared formulas moved to their cell
        bool has_result = false;
        bool known = true;  // false: a shared formula whose master is missing, a data table
    };
    std::vector<Formula> formulas;
    std::vector<std::pair<uint64_t, uint32_t>> errors;  // cells holding an error value
    std::vector<std::string> merged;                    // the merged ranges ("B3:C4")
    bool iso_dates = false;                             // whether a cell, of any column, is t="d"
};

struct Options {
    uint64_t first_row = 2;           // the library's min_row
    Extras* extras = nullptr;         // filled when given
    uint32_t strings = 0;             // the number of shared strings
    std::vector<char> date_styles;    // style index -> whether numbers of that style are dates
    uint64_t window = 80 * 1024;      // bytes read past a row before it is handed over
    size_t piece = 16 * 1024;         // pieces the text is parsed in (the library's reads)
    bool plain_rows = true;           // rows of plain XML are read without expat (false: all through expat)
};

// Reads the entry `entry` of `archive`. Returns kNoStop when every row went
// to the sink and the part ended whole, otherwise the number of rows handed
// over before the reader stopped: the library must read the part from that
// row on. Exceptions the sink throws go on to the caller.
uint64_t read_sheet(const zip::Archive& archive, const zip::Entry& entry, zip::Inflater& inflater,
                    const expat::CAPI& api, const Options& options, Sink& sink);

// The shared strings of a strings part as the library reads them; false
// when the part holds anything beyond plain texts and runs without
// formatting (the library must read it then). Errors of the XML or the
// archive throw pkg::Error.
bool read_strings(const zip::Archive& archive, const zip::Entry& entry, zip::Inflater& inflater,
                  const expat::CAPI& api, std::vector<std::string>& out);

// The first `most` bytes of an entry (the whole entry when it is shorter,
// its size and CRC then checked).
std::string read_prefix(const zip::Archive& archive, const zip::Entry& entry, zip::Inflater& inflater,
                        uint64_t most);

}  // namespace tp::pkg::values
