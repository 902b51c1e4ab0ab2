// A workbook package opened to read the values of its worksheets as the
// library's read-only open and reader give them (sheet_values.hpp reads the
// rows). The workbook part, the styles and the rest of what that open
// interprets are not read here: the caller has the library open a copy of
// the package that holds all of them (probe_archive()), where the sheet
// data and the shared strings, which the caller reads here instead, are cut
// away; every other part goes into it whole, or its first bytes where it
// is large.
#pragma once

#include "package/expat.hpp"
#include "package/sheet_values.hpp"
#include "package/zip.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tp::pkg::values {

class Book {
public:
    // Throws pkg::Error for what the reader does not take (no zip archive,
    // entry names it cannot copy faithfully, [Content_Types].xml unreadable).
    Book(std::unique_ptr<zip::Source> source, std::unique_ptr<zip::Inflater> inflater, const expat::CAPI& api);

    // The copy of the package for the library's open: one entry for each
    // entry of the package in its order and under its name: the shared
    // strings part is an empty table, the parts that open interprets are
    // whole, any other part is whole up to `kPrefix` bytes and cut there
    // beyond (a worksheet is read there only up to its dimension, at most as
    // far as the library's first two reads of it go). The same package gives
    // the same entries.
    std::vector<std::pair<std::string, std::string>> probe_entries();
    // Those entries as one text (names, sizes and bytes), and as a zip
    // archive of stored entries.
    static std::string probe_key(const std::vector<std::pair<std::string, std::string>>& entries);
    static std::string probe_archive(const std::vector<std::pair<std::string, std::string>>& entries);
    static constexpr uint64_t kPrefix = 32 * 1024;

    // The part the content types name for the shared strings ("" when none).
    const std::string& strings_part() const { return strings_part_; }
    // Reads the shared strings (read_strings in sheet_values.hpp).
    bool read_strings(std::vector<std::string>& out);
    // A part's bytes, whole; throws pkg::Error when the package lacks it.
    std::string bytes(const std::string& part);
    // Reads a worksheet part (read_sheet in sheet_values.hpp).
    uint64_t read_sheet(const std::string& part, const Options& options, Sink& sink);

    // What the command line reads without the library (it falls back on the
    // library where any of this throws): the sheets of the workbook part in
    // its order, each with its part and whether it is a chart sheet (sheets
    // whose part the package lacks left out, as the library leaves them);
    // the number format code of each cell style ("" for a built-in format,
    // whose id is given); and whether dates count from 1904.
    struct SheetEntry {
        std::string title, part;
        bool chart = false;
    };
    struct Formats {
        std::vector<uint32_t> style_ids;   // numFmtId of each cell style
        std::vector<std::pair<uint32_t, std::string>> custom;  // numFmtId -> code, in order
    };
    std::vector<SheetEntry> sheets(bool& date1904);
    Formats formats();

private:
    // The entry of exactly that name (the last one, as zipfile takes), or null.
    const zip::Entry* exact(const std::string& name) const;

    zip::Archive archive_;
    std::unique_ptr<zip::Inflater> inflater_;
    const expat::CAPI& api_;
    std::string workbook_part_, strings_part_;
};

}  // namespace tp::pkg::values
