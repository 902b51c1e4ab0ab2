// Evaluating one workbook formula against a workbook the caller describes.
//
//   class MyBook : public tp::calc::Book { ... };        // over the caller's cells
//   tp::calc::Outcome o = tp::calc::evaluate("ROUND(B2*1.05,3)", sheet, row, column, book);
//   if (o.computed) use(o.value); else log(o.reason);   // "INDIRECT", "unknown function FOO"
//
// Rows and columns are 0-based here (A1 is row 0, column 0). A formula is
// read with compile() once and run as often as needed through an Evaluator,
// which also keeps the defined names it has read. What the evaluator does not
// know (a function outside the library, a volatile function, another
// workbook, a table reference, a name not defined, a cell not computed) is
// an outcome with a reason, never an exception.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "package/calc/formula.hpp"
#include "package/calc/value.hpp"

namespace tp::calc {

struct DefinedName {
    std::string name;
    int sheet = -1;      // the sheet it belongs to, -1 for the workbook
    std::string formula; // as stored, without "=": "Params!$B$2", "0.95", "Params!$B1"
};

// The workbook as the evaluator sees it.
class Book : public SheetTitles {
public:
    virtual int sheet_count() const = 0;
    virtual std::string sheet_title(int sheet) const = 0;
    // The cell's value now; a formula cell gives its current result, or an
    // `unknown` value when that is not known.
    virtual Value cell(int sheet, uint32_t row, uint32_t column) const = 0;
    // The smallest block holding every cell that is not blank; false when the
    // sheet holds none. Whole columns and rows are read only inside it.
    virtual bool used_range(int sheet, uint32_t& r1, uint32_t& c1, uint32_t& r2, uint32_t& c2) const = 0;
    // The name as `sheet` sees it: its own name of that title first, then
    // the workbook's; null when none. Titles compare without case.
    virtual const DefinedName* name(const std::string& name, int sheet) const = 0;
};

struct Outcome {
    bool computed = false;
    Value value;
    std::string reason;  // why not computed
};

// Programs of the defined names, read once per evaluator.
struct NameCache {
    std::unordered_map<const DefinedName*, std::unique_ptr<Program>> programs;
};

struct Item;
// The operand and argument stacks of an evaluation, kept for the next one.
struct Stacks {
    Stacks();
    ~Stacks();
    std::vector<Item> stack, args;
};

class Evaluator {
public:
    explicit Evaluator(const Book& book) : book_(book) {}
    Outcome evaluate(const Program& program, int sheet, uint32_t row, uint32_t column);
    Outcome evaluate(const std::string& formula, int sheet, uint32_t row, uint32_t column);
    NameCache& names() { return names_; }

private:
    const Book& book_;
    NameCache names_;
    Stacks scratch_;
};

Outcome evaluate(const std::string& formula, int sheet, uint32_t row, uint32_t column, const Book& book);

// The areas a program reads for a cell at (row, column) of `sheet`, defined
// names followed (each name's own references moved to the cell). False when
// they cannot be known from the text (the program is blocked, or reads a
// name that is not defined, or names nest too deep); `areas` then holds what
// was found.
bool reads(const Program& program, int sheet, uint32_t row, uint32_t column, const Book& book,
           NameCache& names, std::vector<Area>& areas);

}  // namespace tp::calc
