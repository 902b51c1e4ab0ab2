// Formulas filled down a column: read once, run in every cell.
//
// A formula copied down a column differs from cell to cell only in the
// relative rows it names (=B2*0.95 in C2, =B3*0.95 in C3). Its fill key is
// its text with each relative row of a cell or row reference written as the
// distance from the formula's own row, behind its column; formulas of one
// key read alike from their own cells, so one program, its references made
// relative to the cell it was read for, serves them all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "package/calc/formula.hpp"

namespace tp::calc {

// The key of `formula` in the cell at (row, column), 0-based; empty where
// the text alone cannot tell (a row written with leading zeros, a sheet
// title that reads as a cell, a bracketed table or workbook reference).
std::string fill_key(const std::string& formula, uint32_t row, uint32_t column);

// `formula` with each relative row that its fill key counts moved by `by`;
// empty where one would leave the sheet.
std::string moved_rows(const std::string& formula, int64_t by);

// `program`, read for the cell at (row, column), with its relative rows and
// columns counted from that cell.
Program relative_to(Program program, uint32_t row, uint32_t column);

// Programs by fill key. A key's first formula is read twice, once as written
// and once with its relative rows moved, and its program is kept only when
// the two agree once made relative: the key then surely tells every
// reference the program holds.
class FillCache {
public:
    // `fill`, where not 0, numbers the formula's fill key as the caller has
    // already worked it out (the same number for the same key, a key on
    // another sheet allowed a number of its own): the key is not made again.
    std::shared_ptr<const Program> program(const std::string& formula, uint32_t row, uint32_t column,
                                           const SheetTitles& sheets, uint32_t fill = 0);

private:
    struct Slot {
        bool seen = false;                       // its first formula was read
        std::shared_ptr<const Program> program;  // null: the key's formulas are read one by one
    };
    std::unordered_map<std::string, Slot> programs_;
    std::vector<Slot> numbered_;
    std::string key_;
};

}  // namespace tp::calc
