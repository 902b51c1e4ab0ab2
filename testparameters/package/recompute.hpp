// The new results of the formulas a save's changes feed, computed as an
// office program computes them: each fed formula, in dependency order, from
// the cells it reads as they stand after the save (the written values, the
// results computed before it, every other cell as stored). Only the cells
// the fed formulas read are looked at: their sheets are streamed once and
// nothing else of them is kept.
#pragma once

#include "package/calc/calc.hpp"
#include "package/dependents.hpp"
#include "package/sheet_stream.hpp"

#include <map>
#include <string>
#include <vector>

namespace tp::pkg {

struct NewResult {
    bool computed = false;
    Kind kind = Kind::none;  // number, text, boolean or error, as the cell stores it
    std::string value;       // its text as stored (digits, text, "1"/"0", "#DIV/0!")
    std::string reason;      // why it was not computed
};

// A formula fed by a save's writes, and its new result.
struct Recomputed {
    int sheet = 0;       // position (new sheets after the file's)
    std::string title;   // of its sheet
    uint32_t row = 0, column = 0;
    std::string formula; // as the cell reads it
    NewResult result;    // computed, or why not (its stored result is removed then)
};

// `formulas` and `fed` as BookWriter has them (fed in dependency order),
// `circular` flagging the formulas in or fed by a circular reference (not
// computed); where the package asks for iteration, the fed `cycles` (ranges
// of `fed`, as fed_by gives them) whose stored results are what they compute
// are taken as they stand, as long as every fed cycle is such a one (fed_by
// counts a cycle that a fed formula reads as fed): see calc/cycles.hpp.
// `titles` the sheets after the save (new ones last); `writes` the cells the
// save writes, by sheet position; `fills` each formula's fill number as
// fed_by gives them (may be empty). Appends to `records` one record for
// each entry of `fed`, all but its formula text set: the results are
// computed in the records themselves, with no second array of them.
void recompute(Package& package, const std::vector<Formula>& formulas, const std::vector<size_t>& fed,
               const std::vector<char>& circular, const std::vector<std::pair<size_t, size_t>>& cycles,
               const std::vector<std::string>& titles,
               const std::map<int, const std::map<uint64_t, CellWrite>*>& writes,
               const std::vector<uint32_t>& fills, std::vector<Recomputed>& records);

// A value as a cell stores it: the kind and text of NewResult (false for a
// value no cell holds: blank, unknown).
bool stored_form(const calc::Value& value, Kind& kind, std::string& text);

}  // namespace tp::pkg
