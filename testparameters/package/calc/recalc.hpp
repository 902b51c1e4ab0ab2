// A workbook model of cells, formulas and defined names, and the
// recalculation of every formula fed by a set of changed cells.
//
//   tp::calc::Model book;
//   int s = book.add_sheet("Params");
//   book.set_value(s, 1, 1, tp::calc::Value::of_number(3.3));         // B2
//   book.set_formula(s, 1, 2, "B2*0.95", tp::calc::Value::of_number(3.135));  // C2 and its stored result
//   book.set_value(s, 1, 1, tp::calc::Value::of_number(3.35));
//   for (const tp::calc::Result& r : tp::calc::Recalc().run(book, {{s, 1, 1}}))
//       ...  // r.cell C2, r.outcome.value 3.1825 (the model holds it too)
//
// Only formulas fed by a changed cell (directly, through ranges, whole
// columns and rows, defined names, or other formulas) are evaluated, each
// once, in dependency order found without recursion; a cycle and whatever it
// feeds is "circular reference". A formula whose inputs cannot be known from
// its text (INDIRECT, another workbook, a name not defined) counts as fed by
// every change. With `iteration` on, cycles whose cells hold what they
// compute keep it (see cycles.hpp). Rows and columns are 0-based.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "package/calc/calc.hpp"
#include "package/calc/cycles.hpp"

namespace tp::calc {

struct CellRef {
    int sheet = 0;
    uint32_t row = 0, column = 0;
};

struct Result {
    CellRef cell;
    Outcome outcome;
};

inline uint64_t cell_key(uint32_t row, uint32_t column) { return (uint64_t(row) << 16) | column; }

class Model : public Book {
public:
    int add_sheet(const std::string& title);
    // A value (a blank value empties the cell).
    void set_value(int sheet, uint32_t row, uint32_t column, Value value);
    // A formula (without "=") with its current result. With `refused`, the
    // formula is followed like any other (what it reads feeds it) but never
    // computed: its outcome is "not computed" with that reason (an array
    // formula's cells, say).
    void set_formula(int sheet, uint32_t row, uint32_t column, const std::string& formula, Value result = Value(),
                     std::string refused = std::string());
    void add_name(DefinedName name);
    // The formula of a cell, or null.
    const std::string* formula(int sheet, uint32_t row, uint32_t column) const;

    int sheet_count() const override { return int(sheets_.size()); }
    std::string sheet_title(int sheet) const override { return sheets_[size_t(sheet)].title; }
    int sheet_index(const std::string& title) const override;
    Value cell(int sheet, uint32_t row, uint32_t column) const override;
    bool used_range(int sheet, uint32_t& r1, uint32_t& c1, uint32_t& r2, uint32_t& c2) const override;
    const DefinedName* name(const std::string& name, int sheet) const override;

    // Whether the workbook computes cycles by iteration (its calcPr); off,
    // a cycle and whatever it feeds is "circular reference".
    Iteration iteration;

private:
    friend class Recalc;
    struct Cell {
        Value value;
        int32_t formula = -1;  // index into formulas_
    };
    struct Sheet {
        std::string title;
        std::unordered_map<uint64_t, Cell> cells;
        bool any = false;
        uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
    };
    struct Formula {
        CellRef cell;
        std::string text;
        std::string refused;
        std::shared_ptr<const Program> program;
    };
    Cell& slot(int sheet, uint32_t row, uint32_t column);
    void set_result(const CellRef& cell, const Value& v);

    std::vector<Sheet> sheets_;
    std::vector<Formula> formulas_;
    std::vector<DefinedName> names_;
    std::unordered_map<std::string, size_t> name_index_;  // "<sheet>\x01NAME"
    bool compiled_ = false;
};

class Recalc {
public:
    // Evaluates every formula fed by the changed cells and stores each new
    // result in the model; returns them in the order computed, the not
    // computed ones with their reason.
    std::vector<Result> run(Model& model, const std::vector<CellRef>& changed);
    // Every formula of the model.
    std::vector<Result> run_all(Model& model);

private:
    std::vector<Result> recalculate(Model& model, const std::vector<CellRef>* changed);
};

}  // namespace tp::calc
