/*
 * Builds the evaluator's model from a read package: defined names first, then each sheet in
 * workbook order, its cells entered in two passes. The first pass spreads each array formula over
 * its block. Every cell of the block gets the master's formula text, its own stored value and a
 * reason that keeps it from being computed. The second pass enters all other cells: plain values
 * as typed, formulas with their stored results. Package keys count rows and columns from 1 and the
 * model from 0, so each is lowered by one.
 */
#include "package/calc_model.hpp"

#include "package/dates.hpp"

#include <algorithm>
#include <cstdlib>

namespace tp::pkg {
namespace {

// Reads a stored text as the kind the file gave it. A number is read as far as strtod gets, and is
// unknown when it reads nothing. A boolean is true only for "1". An error needs an exact error
// literal. A date becomes its serial in the workbook's epoch. The formula kind gives unknown.
calc::Value typed(Kind kind, const std::string& text, bool date1904) {
    switch (kind) {
        case Kind::number: {
            char* end = nullptr;
            const double d = std::strtod(text.c_str(), &end);
            return end != text.c_str() ? calc::Value::of_number(d) : calc::Value::of_unknown();
        }
        case Kind::text:
            return calc::Value::of_text(text);
        case Kind::boolean:
            return calc::Value::of_boolean(text == "1");
        case Kind::error: {
            calc::ErrorCode code;
            return calc::error_from_text(text, code) ? calc::Value::of_error(code) : calc::Value::of_unknown();
        }
        case Kind::date: {
            double serial = 0;
            return iso_serial(text, date1904, serial) ? calc::Value::of_number(serial) : calc::Value::of_unknown();
        }
        case Kind::none:
            return calc::Value();
        case Kind::formula:
            break;
    }
    return calc::Value::of_unknown();
}

// The block of an array formula ("C1:C3"), or false.
bool block_of(const std::string& ref, uint32_t& r1, uint32_t& c1, uint32_t& r2, uint32_t& c2) {
    // A single cell is a 1-by-1 block. A range needs its first corner at or above and left of its
    // second, so "C3:C1" is refused.
    const size_t colon = ref.find(':');
    if (colon == std::string::npos) {
        if (!formula::parse_cell(ref.data(), ref.size(), r1, c1)) return false;
        r2 = r1;
        c2 = c1;
        return true;
    }
    return formula::parse_cell(ref.data(), colon, r1, c1) &&
           formula::parse_cell(ref.data() + colon + 1, ref.size() - colon - 1, r2, c2) && r1 <= r2 && c1 <= c2;
}

// An array formula whose block holds more cells than this is not spread; its master then goes
// through the second pass as an ordinary formula.
constexpr uint64_t kMaxBlock = 1000000;

}  // namespace

calc::Value stored_value(const Cell& cell, bool date1904) {
    if (cell.kind != Kind::formula) return typed(cell.kind, cell.value, date1904);
    return cell.has_result ? typed(cell.result_kind, cell.result, date1904) : calc::Value::of_unknown();
}

calc::Iteration iteration_of(const Package& package) {
    calc::Iteration it;
    it.on = package.iterate;
    it.count = package.iterate_count;
    return it;
}

void fill_model(const Package& package, calc::Model& model) {
    model.iteration = iteration_of(package);
    for (const formula::DefinedName& d : package.names) model.add_name(calc::DefinedName{d.name, d.sheet, d.text});
    for (size_t s = 0; s < package.sheets.size(); ++s) {
        const int sheet = model.add_sheet(package.sheets[s].title);
        // Array formulas first: their blocks' cells are the formula's.
        std::vector<uint64_t> blocks;
        for (const auto& kv : package.sheets[s].cells) {
            const Cell& cell = kv.second;
            uint32_t r1, c1, r2, c2;
            if (cell.kind != Kind::formula || cell.formula_type != 'a' || !block_of(cell.block, r1, c1, r2, c2) ||
                (uint64_t)(r2 - r1 + 1) * (c2 - c1 + 1) > kMaxBlock)
                continue;
            for (uint32_t r = r1; r <= r2; ++r)
                for (uint32_t c = c1; c <= c2; ++c) {
                    auto held = package.sheets[s].cells.find(key(r, c));
                    // A cell of the block that the file does not list reads as blank.
                    const calc::Value value = held == package.sheets[s].cells.end()
                                                  ? calc::Value()
                                                  : stored_value(held->second, package.date1904);
                    model.set_formula(sheet, r - 1, c - 1, cell.value, value, "array formula");
                    blocks.push_back(key(r, c));
                }
        }
        // Sorted so the second pass can skip block cells by binary search, leaving them as the
        // array formula set them.
        std::sort(blocks.begin(), blocks.end());
        for (const auto& kv : package.sheets[s].cells) {
            if (std::binary_search(blocks.begin(), blocks.end(), kv.first)) continue;
            const Cell& cell = kv.second;
            const uint32_t row = key_row(kv.first) - 1, column = key_column(kv.first) - 1;
            const calc::Value value = stored_value(cell, package.date1904);
            if (cell.kind != Kind::formula) {
                model.set_value(sheet, row, column, value);
            } else if (cell.formula_type == 'd') {
                model.set_formula(sheet, row, column, std::string(), value, "data table");
            } else if (!cell.value.empty() && cell.value[0] == '\x01') {
                model.set_formula(sheet, row, column, std::string(), value, "shared formula without its master");
            } else {
                model.set_formula(sheet, row, column, cell.value, value);
            }
        }
    }
}

}  // namespace tp::pkg
