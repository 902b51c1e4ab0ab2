// The steps of the pass over a file the library wrote (repair.cpp runs them).
#pragma once

#include "module/state.hpp"
#include "package/book_writer.hpp"
#include "package/package.hpp"

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tp::repair {

// Cell texts by position (pkg::key).
using CellTexts = std::unordered_map<uint64_t, std::string>;

// --- numbers.cpp --------------------------------------------------------------
// The numbers of the in-memory worksheets of `book` (the library's own
// Worksheet class only) that the library's digits would not give back, as
// the texts that do, by sheet title and cell; and whether any cell may hold
// a formula (a text starting with "=", or one of the library's formula objects).
void number_fixes(const Call& c, PyObject* book, std::map<std::string, CellTexts>& fixes, bool& formulas);

// --- dates.cpp ----------------------------------------------------------------
// The cells of type "d" in `before` that the library stored as the number
// `after` holds now: marked in `after` as the same date again, and listed (by
// cell) with their text. Cells whose text the library's reading cannot be
// matched to are counted in after.dates_lost.
CellTexts kept_dates(const pkg::Sheet& before, pkg::Sheet& after, bool date1904);

// --- stored_results.cpp ---------------------------------------------------------
struct Verdict {
    // per written sheet: formula cells whose stored result comes back, and
    // cells whose result is removed
    std::vector<std::unordered_map<uint64_t, std::pair<pkg::Kind, std::string>>> restore;
    std::vector<std::unordered_set<uint64_t>> clear;
    // per written sheet: cells whose content differs from the original's
    std::vector<std::vector<uint64_t>> changed;
    // per written sheet: the results the original stored for formulas whose
    // result is removed, where the same formula stands and the workbook
    // iterates (a cycle that holds them keeps them)
    std::vector<std::unordered_map<uint64_t, std::pair<pkg::Kind, std::string>>> held;
};

// Each kept formula of `written` gets back its result from `original` unless
// what it reads changed.
Verdict decide(pkg::Package& original, pkg::Package& written);

struct SheetEdits {
    const std::unordered_map<uint64_t, std::string>* numbers = nullptr;
    const std::unordered_map<uint64_t, std::pair<pkg::Kind, std::string>>* restore = nullptr;
    const std::unordered_set<uint64_t>* clear = nullptr;
    const std::unordered_map<uint64_t, std::string>* dates = nullptr;  // cells written back as ISO text
};

// The sheet part of `written` with `edits` made.
std::string rewrite_sheet(pkg::Package& written, const pkg::Sheet& sheet, const SheetEdits& edits);
// The formulas fed by the changed cells computed again from the cells of
// `written` (the results `verdict` restores standing for the formulas not
// fed): each one computed gets its new result in `verdict.restore`, each
// one that cannot be computed stays in `verdict.clear` and is listed in
// `report`, with the formulas computed.
void recompute_results(pkg::Package& written, Verdict& verdict, std::vector<pkg::BookWriter::Recomputed>& report);

// The workbook part of `written`, its calcPr asking for a full calculation on opening.
std::string ask_for_recalculation(pkg::Package& written);

// --- structure.cpp --------------------------------------------------------------
// Compares `written` with `original`, the package it was read from, and
//  * gives each part that the library copied byte for byte its content type
//    of the original (the library types an ActiveX or form-control part, or
//    a VBA signature, by its extension alone) and its relationships, with
//    the parts they point to (the library does not copy the relationships of
//    the VBA project, which lead to its signatures);
//  * brings back the original's custom document properties, or puts them in
//    place of what the library wrote;
//  * copies from the original each part that a relationship of `written`
//    points to and `written` lacks; where the original lacks it too, that
//    relationship is removed (a macro workbook that has no VBA project still
//    gets the library's relationship to one).
// New bytes for parts of `written` go into `replacement`; new parts are added
// to `written`. Returns whether it added any.
bool keep_package_structure(pkg::Package& original, pkg::Package& written,
                            std::unordered_map<std::string, std::string>& replacement);
// docProps/app.xml as the original has it, its sheet titles those of `written`.
void keep_document_properties(pkg::Package& original, pkg::Package& written,
                              std::unordered_map<std::string, std::string>& replacement);

// --- dropped.cpp ------------------------------------------------------------------
// What the library dropped: per sheet (by title; "" for the workbook as a
// whole), how many items of each kind (a noun such as "sparkline group").
struct Dropped {
    std::vector<std::pair<std::string, std::map<std::string, int>>> places;
    bool empty() const { return places.empty(); }
    // "Sheet: 1 sparkline group, 2 text boxes; workbook: 1 slicer cache"
    std::string phrase() const;
    // "2 text boxes"
    static std::string counted(const std::string& noun, int count);
};
Dropped dropped(pkg::Package& original, pkg::Package& written, bool rich_text);
// Whether telling what a save dropped from sheet `before` of the original
// needs the profile of the written sheet (else its relationships suffice).
bool profile_matters(const pkg::Sheet& before);

}  // namespace tp::repair
