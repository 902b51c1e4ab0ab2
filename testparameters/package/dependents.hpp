// Which formulas of a workbook are fed by a set of changed cells, through
// any reference their text holds (cells, ranges, whole rows and columns,
// defined names read from the formula's own cell, 3-D references, spills,
// other formulas, array blocks), in the order they are to be computed again.
// A formula whose inputs cannot be known from its text counts as fed by any
// change.
#pragma once

#include "package/references.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tp::pkg {

struct Formula {
    int sheet = 0;      // position in the workbook's sheet order
    uint32_t row = 0, column = 0;
    std::string text;   // as the cell reads it (a shared formula's child: moved from its master)
    char type = 0;      // 's' shared, 'a' array, 'd' data table, 0 plain
    std::string block;  // an array formula's block ("C1:C3")
};

// A cell (sheet, row, column) that received new content.
struct ChangedCell {
    int sheet;
    uint32_t row, column;
};

// The references of formulas, where a column is filled down with one
// formula (formulas of one fill key, see calc/fill.hpp) read once and moved
// to each cell. The areas of a fill's first two formulas must agree but for
// rows that moved as far as the cell did; the fill's later formulas get the
// first one's areas with those rows moved. A fill whose areas do not move
// so, and an area that would leave the sheet or turn over, is read as
// written.
class FilledRefs {
public:
    explicit FilledRefs(const formula::Resolver& resolver) : resolver_(resolver) {}
    // What resolver.refs(text, sheet, row, column) gives. `fill` receives the
    // number of the formula's fill (its fill key on its sheet), counted from
    // 1 in the order first asked for; 0 where it has no fill key.
    formula::Refs refs(const std::string& text, int sheet, uint32_t row, uint32_t column, uint32_t& fill);

private:
    struct Fill {
        enum State { single, first, moving } state = single;  // single: each formula read by itself
        uint32_t row = 0;                                     // the first formula's
        std::vector<formula::Area> areas;                     // of the first formula
        std::vector<std::pair<bool, bool>> moved;             // per area: r1 and r2 move with the cell
        uint32_t number = 0;
    };
    const formula::Resolver& resolver_;
    std::unordered_map<std::string, Fill> fills_;
    std::string key_;
};

// The formulas of `formulas` fed by `changed`, as indexes into `formulas`,
// each after every formula it reads (the formulas of a cycle together, after
// what the cycle reads). `formulas` are those that stay formulas after the
// change. With `circular`, it is given a flag per formula: whether the
// formula lies in a circular reference or reads one, however deep (fed by the
// change or not); with `cycles`, the fed cycles as ranges [first, end) of the
// order. `iterating` (with `circular`): the workbook computes cycles by
// iteration, so that a formula in or after a cycle that a fed formula reads,
// however far up, is fed too. With `fills`, it is given each formula's fill
// number as FilledRefs counts them (0: none), for calc::FillCache.
std::vector<size_t> fed_by(const std::vector<Formula>& formulas, const std::vector<ChangedCell>& changed,
                           const formula::Resolver& resolver, size_t sheets, std::vector<char>* circular = nullptr,
                           std::vector<std::pair<size_t, size_t>>* cycles = nullptr, bool iterating = false,
                           std::vector<uint32_t>* fills = nullptr);

// The block of an array formula ("C1:C3", or one cell); false when unreadable.
bool parse_block(const std::string& ref, uint32_t& r1, uint32_t& c1, uint32_t& r2, uint32_t& c2);

}  // namespace tp::pkg
