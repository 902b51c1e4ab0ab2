// A worksheet part streamed: its cells read one by one (never the whole
// part at once), and the part patched in place, every byte outside the
// cells and rows that change copied as it was.
#pragma once

#include "package/cell_table.hpp"
#include "package/package.hpp"
#include "package/tokens.hpp"

#include <map>
#include <string>
#include <unordered_map>

namespace tp::pkg {

// One cell as the scan reads it: its content resolved as pkg::Cell does (a
// shared formula's child gets its moved formula text, when its master came
// first), its style index as written ("" for none) and, for a master of a
// shared formula, its group id and block.
struct ScannedCell {
    uint32_t row = 0, column = 0;
    Cell cell;
    std::string style;
    std::string shared_id;  // si of a shared formula (master or child)
    std::string shared_ref; // the block of a shared formula's master
    bool shared_master = false;
    // A shared string's index, when the package reads its shared strings on
    // demand (the cell's text is then "" here); -1 otherwise.
    long shared_string = -1;
};

class SheetVisitor {
public:
    virtual ~SheetVisitor() = default;
    virtual void cell(const ScannedCell& cell) = 0;
    virtual void merged(const std::string&) {}
    // A row element (any row, with or without cells).
    virtual void row(uint32_t) {}
};

// Streams the cells of the sheet part `part` of `package` to `visitor`.
// Shared strings are looked up in `package.shared_strings`
// (read_workbook() must have run). Cells and rows without a position throw
// Unpatchable.
void scan_sheet(Package& package, const std::string& part, SheetVisitor& visitor);

// Streams the sheet part `part` as scan_sheet() does, reading only where
// its rows and cells stand, not what the cells hold: throws where
// scan_sheet() throws (Unpatchable, Error).
void scan_positions(Package& package, const std::string& part);

// A cell the save writes.
struct CellWrite {
    Kind kind = Kind::none;  // none (emptied), number, text, boolean
    std::string value;       // number: its digits; text; boolean: "1" or "0"
    std::string style;       // the style index to give it; "" keeps the cell's own
    // A date or time (a number then): the built-in number format it needs
    // (14 date, 22 date and time, 21 time, 46 duration) unless the cell's
    // style shows dates already.
    int date_format = 0;
};

// What a formula cell's stored result becomes: none (removed), or a new
// one of its kind (number, text, boolean, error) with its text as stored.
struct NewStored {
    Kind kind = Kind::none;
    std::string text;
};

struct SheetEdit {
    std::map<uint64_t, CellWrite> writes;  // by key(row, column): rows in order, cells in order
    // The formula cells (and array blocks) whose stored result goes, by key,
    // each with the new one where it is computed; settled before patching.
    CellTable<NewStored> results;
    std::unordered_map<uint64_t, std::string> unshare;  // children of an overwritten shared master: own formula
    bool empty() const { return writes.empty() && results.empty() && unshare.empty(); }
};

// Streams the sheet part `part` of `package`, patched by `edit`, to `emit`.
void patch_sheet(Package& package, const std::string& part, const SheetEdit& edit, const Pieces& emit);

// A new worksheet part holding `edit.writes` only.
std::string new_sheet(const SheetEdit& edit);

// "B7" for key(7, 2).
std::string cell_name(uint64_t key);
std::string column_name(uint32_t column);

}  // namespace tp::pkg
