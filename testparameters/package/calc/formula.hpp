// Formulas as workbook files store them (the text after "="), read once into
// a program for a stack machine: operands and operators in postfix order, so
// that evaluating a formula never recurses on its length. Reading recurses
// only on nesting (brackets, function calls, signs), bounded by
// kMaxNesting. Sheet titles are resolved while reading; defined names are
// kept by name and resolved when the formula is evaluated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "package/calc/value.hpp"

namespace tp::calc {

constexpr uint32_t kRows = 1048576;
constexpr uint32_t kColumns = 16384;
constexpr int kMaxNesting = 256;
// A reference without a sheet: the sheet of the cell that holds the formula.
constexpr int kOwnSheet = -1;

// Cells of the sheets sheet1..sheet2 (positions in the workbook), rows and
// columns 0-based and inclusive.
struct Area {
    int sheet1 = 0, sheet2 = 0;
    uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
    uint64_t size() const { return uint64_t(r2 - r1 + 1) * (c2 - c1 + 1) * (sheet2 - sheet1 + 1); }
};

// A reference as written. In a defined name, a relative row or column counts
// from cell A1 and moves with the cell that uses the name.
struct Reference {
    int sheet1 = kOwnSheet, sheet2 = kOwnSheet;
    uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
    bool relative_r1 = false, relative_c1 = false, relative_r2 = false, relative_c2 = false;
    // The area for a formula in (row, column) (0-based) of `sheet`; `shift`
    // moves relative parts as a defined name's do.
    Area at(int sheet, uint32_t row, uint32_t column, bool shift) const;
};

struct Matrix {
    uint32_t rows = 0, columns = 0;
    std::vector<Value> cells;  // row by row
    const Value& at(uint32_t r, uint32_t c) const { return cells[size_t(r) * columns + c]; }
};

struct Op {
    enum Code : uint8_t {
        push_number, push_text, push_boolean, push_error, push_reference, push_name,
        push_array, push_missing, call, negate, identity, percent,
        add, subtract, multiply, divide, power, concat,
        equal, not_equal, less, greater, less_equal, greater_equal,
        range, intersect, union_
    };
    Code code;
    bool array = false;   // inside an argument that takes arrays (SUMPRODUCT...)
    uint16_t count = 0;   // arguments of a call
    uint32_t index = 0;   // into the program's tables, or the function
};

struct Program {
    std::vector<Op> code;
    std::vector<double> numbers;
    std::vector<std::string> texts;      // strings, and upper-cased names
    std::vector<Reference> references;
    std::vector<std::shared_ptr<const Matrix>> arrays;
    // Why the formula cannot be computed whatever the cells hold (a function
    // outside the library, a volatile function, another workbook, a table
    // reference, a formula that does not read); empty when it can.
    std::string blocker;
    bool blocked() const { return !blocker.empty(); }
    // Relative rows and columns count from the cell that runs the program,
    // as a defined name's do (see calc/fill.hpp).
    bool relative = false;
};

// Positions of sheets by title, compared without case as office programs do.
class SheetTitles {
public:
    virtual ~SheetTitles() = default;
    virtual int sheet_index(const std::string& title) const = 0;  // -1 when none
};

// `formula` read into a program; a formula that does not read gives a
// blocked program saying where it stops.
Program compile(const std::string& formula, const SheetTitles& sheets);

// "A", "Z", "AA"... for a 0-based column, and the reverse (-1 when none).
std::string column_letters(uint32_t column);
// "Sheet1!B3"-style text of a cell, quoting the title where needed.
std::string cell_text(const std::string& sheet_title, uint32_t row, uint32_t column);

// Index of a function of the library by upper-case name (prefixes such as
// _xlfn. removed), or -1.
int find_function(const std::string& name);

}  // namespace tp::calc
