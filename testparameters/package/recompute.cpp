#include "package/recompute.hpp"

#include "package/calc/cycles.hpp"
#include "package/calc/fill.hpp"
#include "package/calc_model.hpp"
#include "package/dates.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tp::pkg {
namespace {

uint64_t global(int sheet, uint32_t row, uint32_t column) {
    return ((uint64_t)(uint32_t)sheet << 40) | key(row, column);
}

// The digits of `d` where at most 15 significant digits read back as it
// and it lies in fixed notation's range for them (1e-4 to 1e15): the
// numbers typed into cells and those a formula rounds, most of what is
// stored. With p decimals for 15 digits, k = d * 10^p rounded is the one
// candidate near enough to read back as d (two lie 10^-p apart, more than
// an ulp of d on either side), and k / 10^p is exact arithmetic rounded
// once, as reading the digits back is; where it is d, k without its
// trailing zeros gives the shortest digits. False otherwise.
bool fifteen_digits(double d, std::string& text) {
    // 10^(i - 4): the bounds of the leading digit's place, and the scales.
    static const double powers[] = {1e-4, 1e-3, 1e-2, 1e-1, 1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,
                                    1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17,
                                    1e18};
    const double a = std::fabs(d);
    if (!(a >= 1e-4 && a < 1e15)) return false;
    int exponent = -4;  // of the leading digit
    while (a >= powers[exponent + 5]) ++exponent;
    int places = 14 - exponent;
    const double scale = powers[places + 4];
    const double k = std::round(a * scale);
    if (k / scale != a) return false;
    uint64_t digits = (uint64_t)k;
    while (places > 0 && digits % 10 == 0) {
        digits /= 10;
        --places;
    }
    char buffer[24];
    char* end = buffer + sizeof buffer;
    char* p = end;
    for (int written = 0; digits || written <= places; ++written) {
        if (written == places && places > 0) *--p = '.';
        *--p = char('0' + digits % 10);
        digits /= 10;
    }
    if (std::signbit(d)) *--p = '-';
    text.assign(p, end);
    return true;
}

void shortest(double d, std::string& text) {
    if (fifteen_digits(d, text)) return;
    // The shortest of the %.15g, %.16g and %.17g forms that reads back as
    // the same double, as office programs write numbers. A round trip of at
    // most 15 digits is also the %.15g rounding (any such decimal lies
    // nearer the double than the next 15-digit one), so the shortest digits
    // are written in %g's layout for a precision of max(15, digits).
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    const char* e = std::find(buffer, r.ptr, 'e');
    const bool negative = buffer[0] == '-';
    char digits[32];
    size_t count = 0;
    for (const char* c = buffer + negative; c < e; ++c)
        if (*c != '.') digits[count++] = *c;
    int exponent = 0;
    std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exponent);
    const int precision = count > 15 ? (int)count : 15;
    if (d != 0 && std::fabs(d) < std::numeric_limits<double>::min()) {
        // Subnormal: fewer digits than 15 tell it, and %.15g shows more.
        const auto g = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, precision);
        text.assign(buffer, g.ptr);
        return;
    }
    if (exponent < -4 || exponent >= precision) {
        text.assign(buffer, r.ptr);
        return;
    }
    // Fixed notation: at most a sign, "0.000" and 17 digits, or 17 digits and a point.
    char fixed[48];
    char* p = fixed;
    if (negative) *p++ = '-';
    if (exponent < 0) {
        *p++ = '0';
        *p++ = '.';
        p = std::fill_n(p, -exponent - 1, '0');
        p = std::copy_n(digits, count, p);
    } else if (count <= size_t(exponent) + 1) {
        p = std::copy_n(digits, count, p);
        p = std::fill_n(p, size_t(exponent) + 1 - count, '0');
    } else {
        p = std::copy_n(digits, size_t(exponent) + 1, p);
        *p++ = '.';
        p = std::copy_n(digits + exponent + 1, count - size_t(exponent) - 1, p);
    }
    text.assign(fixed, p);
}

calc::Value written_value(const CellWrite& w, bool date1904) {
    if (w.kind == Kind::number) {
        // The writer's own number text reads whole; anything else as a stored cell would.
        double d = 0;
        const char* end = w.value.data() + w.value.size();
        const auto r = std::from_chars(w.value.data(), end, d);
        if (r.ec == std::errc() && r.ptr == end && !w.value.empty()) return calc::Value::of_number(d);
    }
    Cell cell;
    cell.kind = w.kind;
    cell.value = w.value;
    return stored_value(cell, date1904);
}

// The block that cells span (1-based), and how many were taken.
struct Used {
    uint32_t r1 = UINT32_MAX, c1 = UINT32_MAX, r2 = 0, c2 = 0;
    size_t cells = 0;
    void take(uint32_t row, uint32_t column) {
        r1 = std::min(r1, row);
        c1 = std::min(c1, column);
        r2 = std::max(r2, row);
        c2 = std::max(c2, column);
        ++cells;
    }
};

// Cells by global key (sheet, row, column; 1-based). The block of one
// sheet that the save's writes and fed formulas span, where they fill
// enough of it, is a grid; every other cell goes into a hash map.
class CellValues {
public:
    // The grid: rows r1..r2, columns c1..c2 of `sheet`.
    void frame(int sheet, uint32_t r1, uint32_t c1, uint32_t r2, uint32_t c2) {
        sheet_ = sheet;
        r1_ = r1;
        c1_ = c1;
        rows_ = r2 - r1 + 1;
        columns_ = c2 - c1 + 1;
        grid_.assign((size_t)rows_ * columns_, calc::Value());
        present_.assign(grid_.size(), 0);
    }
    void reserve(size_t n) { others_.reserve(n); }

    const calc::Value* find(uint64_t g) const {
        const size_t at = slot(g);
        if (at != kNone) return present_[at] ? &grid_[at] : nullptr;
        auto found = others_.find(g);
        return found == others_.end() ? nullptr : &found->second;
    }
    bool contains(uint64_t g) const { return find(g) != nullptr; }
    // Sets the cell's value, or adds it where absent (add).
    void set(uint64_t g, calc::Value v) {
        const size_t at = slot(g);
        if (at == kNone) {
            others_[g] = std::move(v);
            return;
        }
        grid_[at] = std::move(v);
        present_[at] = 1;
    }
    void add(uint64_t g, calc::Value v) {
        const size_t at = slot(g);
        if (at == kNone) {
            others_.emplace(g, std::move(v));
        } else if (!present_[at]) {
            grid_[at] = std::move(v);
            present_[at] = 1;
        }
    }

private:
    static constexpr size_t kNone = ~size_t(0);
    size_t slot(uint64_t g) const {
        if ((int)(g >> 40) != sheet_) return kNone;
        const uint32_t r = key_row(g & ((uint64_t(1) << 40) - 1)) - r1_, c = key_column(g) - c1_;
        return r < rows_ && c < columns_ ? (size_t)r * columns_ + c : kNone;
    }
    int sheet_ = -1;
    uint32_t r1_ = 0, c1_ = 0, rows_ = 0, columns_ = 0;
    std::vector<calc::Value> grid_;
    std::vector<char> present_;
    std::unordered_map<uint64_t, calc::Value> others_;
};

// The workbook as the fed formulas see it after the save.
class SaveBook final : public calc::Book {
public:
    SaveBook(const std::vector<std::string>& titles, const Package& p) : titles_(titles) {
        for (const formula::DefinedName& d : p.names) names_.push_back(calc::DefinedName{d.name, d.sheet, d.text});
    }

    int sheet_count() const override { return (int)titles_.size(); }
    std::string sheet_title(int sheet) const override { return titles_[(size_t)sheet]; }
    int sheet_index(const std::string& title) const override {
        for (size_t i = 0; i < titles_.size(); ++i)
            if (calc::compare_text(titles_[i], title) == 0) return (int)i;
        return -1;
    }
    calc::Value cell(int sheet, uint32_t row, uint32_t column) const override {
        const calc::Value* now = values.find(global(sheet, row + 1, column + 1));
        return now ? *now : calc::Value();
    }
    bool used_range(int sheet, uint32_t& r1, uint32_t& c1, uint32_t& r2, uint32_t& c2) const override {
        auto u = used.find(sheet);
        if (u == used.end()) return false;
        r1 = u->second.r1 - 1;
        c1 = u->second.c1 - 1;
        r2 = u->second.r2 - 1;
        c2 = u->second.c2 - 1;
        return true;
    }
    const calc::DefinedName* name(const std::string& n, int sheet) const override {
        const calc::DefinedName* global_name = nullptr;
        for (const calc::DefinedName& d : names_) {
            if (calc::compare_text(d.name, n) != 0) continue;
            if (d.sheet == sheet) return &d;
            if (d.sheet < 0) global_name = &d;
        }
        return global_name;
    }


    // The cells as the save leaves them, where known: the fed formulas'
    // results (unknown until computed), the cells written, and the cells
    // read from the file that neither touches.
    CellValues values;
    std::unordered_map<int, Used> used;                 // 1-based, of every sheet streamed

    void use(int sheet, uint32_t row, uint32_t column) { used[sheet].take(row, column); }

private:
    const std::vector<std::string>& titles_;
    std::vector<calc::DefinedName> names_;
};

// Keeps the cells of one sheet that lie in the areas read, and the sheet's extent.
class Collector final : public SheetVisitor {
public:
    Collector(SaveBook& book, int sheet, const std::vector<calc::Area>& areas, const std::unordered_set<uint64_t>& cells,
              std::vector<std::pair<uint64_t, size_t>>& strings)
        : book_(book), sheet_(sheet), areas_(areas), cells_(cells), strings_(strings) {}
    void cell(const ScannedCell& c) override {
        book_.use(sheet_, c.row, c.column);
        const uint64_t g = global(sheet_, c.row, c.column);
        bool wanted = cells_.count(g) > 0;
        for (size_t i = 0; !wanted && i < areas_.size(); ++i) {
            const calc::Area& a = areas_[i];
            wanted = c.row - 1 >= a.r1 && c.row - 1 <= a.r2 && c.column - 1 >= a.c1 && c.column - 1 <= a.c2;
        }
        if (!wanted) return;
        if (c.shared_string >= 0 && (c.cell.kind == Kind::text || c.cell.result_kind == Kind::text)) {
            strings_.emplace_back(g, (size_t)c.shared_string);
            return;
        }
        book_.values.add(g, stored_value(c.cell, date1904));
    }
    bool date1904 = false;

private:
    SaveBook& book_;
    int sheet_;
    const std::vector<calc::Area>& areas_;
    const std::unordered_set<uint64_t>& cells_;
    std::vector<std::pair<uint64_t, size_t>>& strings_;
};

// Puts the grid of `values` over the block of the sheet with the most
// writes and fed formulas that they span, where they fill at least a
// quarter of it; the rest goes into the hash map.
void frame_values(CellValues& values, const std::vector<Formula>& formulas, const std::vector<size_t>& fed,
                  const std::map<int, const std::map<uint64_t, CellWrite>*>& writes, size_t written) {
    std::map<int, Used> spans;
    for (const auto& w : writes)
        for (const auto& kv : *w.second) spans[w.first].take(key_row(kv.first), key_column(kv.first));
    for (size_t i : fed) spans[formulas[i].sheet].take(formulas[i].row, formulas[i].column);
    const Used* best = nullptr;
    int sheet = -1;
    for (const auto& kv : spans)
        if (!best || kv.second.cells > best->cells) {
            best = &kv.second;
            sheet = kv.first;
        }
    size_t framed = 0;
    if (best && best->r1 >= 1 && best->c1 >= 1) {
        const uint64_t area = uint64_t(best->r2 - best->r1 + 1) * (best->c2 - best->c1 + 1);
        if (area <= 4 * uint64_t(best->cells) && area <= (uint64_t(1) << 24)) {
            values.frame(sheet, best->r1, best->c1, best->r2, best->c2);
            framed = best->cells;
        }
    }
    values.reserve(written + fed.size() - std::min(framed, written + fed.size()));
}

}  // namespace

bool stored_form(const calc::Value& value, Kind& kind, std::string& text) {
    switch (value.kind) {
        case calc::Value::Kind::number:
            kind = Kind::number;
            shortest(value.number, text);
            return true;
        case calc::Value::Kind::text:
            kind = Kind::text;
            text = value.text;
            return true;
        case calc::Value::Kind::boolean:
            kind = Kind::boolean;
            text = value.boolean ? "1" : "0";
            return true;
        case calc::Value::Kind::error:
            kind = Kind::error;
            text = calc::error_text(value.error);
            return true;
        case calc::Value::Kind::blank:
            // A formula that reads an empty cell shows 0.
            kind = Kind::number;
            text = "0";
            return true;
        case calc::Value::Kind::unknown:
            break;
    }
    return false;
}

void recompute(Package& package, const std::vector<Formula>& formulas, const std::vector<size_t>& fed,
               const std::vector<char>& circular, const std::vector<std::pair<size_t, size_t>>& cycles,
               const std::vector<std::string>& titles,
               const std::map<int, const std::map<uint64_t, CellWrite>*>& writes,
               const std::vector<uint32_t>& fills, std::vector<Recomputed>& records) {
    if (fed.empty()) return;
    const size_t base = records.size();
    records.resize(base + fed.size());
    for (size_t i = 0; i < fed.size(); ++i) {
        Recomputed& r = records[base + i];
        const Formula& f = formulas[fed[i]];
        r.sheet = f.sheet;
        r.title = titles[(size_t)f.sheet];
        r.row = f.row;
        r.column = f.column;
    }
    // The result of fed formula i.
    const auto out = [&records, base](size_t i) -> NewResult& { return records[base + i].result; };
    SaveBook book(titles, package);
    size_t written = 0;
    for (const auto& w : writes) written += w.second->size();
    frame_values(book.values, formulas, fed, writes, written);
    for (const auto& w : writes)
        for (const auto& kv : *w.second) {
            book.use(w.first, key_row(kv.first), key_column(kv.first));
            book.values.add(global(w.first, key_row(kv.first), key_column(kv.first)),
                            written_value(kv.second, package.date1904));
        }
    calc::Evaluator evaluator(book);

    // What each fed formula reads; a formula that cannot be known from its
    // text is not computed (its reason said), one in a cycle neither.
    std::vector<std::shared_ptr<const calc::Program>> programs(fed.size());
    calc::FillCache fill;
    std::vector<calc::Area> read;
    // Iterating (see calc/cycles.hpp), the fed cycles start from the results
    // stored, read from the file below. Every other fed formula's old result
    // stands for nothing: it reads as not known until computed.
    const bool iterating = iteration_of(package).usable() && !cycles.empty();
    std::vector<char> in_cycle(fed.size(), 0);
    if (iterating)
        for (const auto& c : cycles)
            for (size_t i = c.first; i < c.second && i < fed.size(); ++i) in_cycle[i] = 1;
    const auto forget = [&](size_t i) {
        const Formula& f = formulas[fed[i]];
        book.values.set(global(f.sheet, f.row, f.column), calc::Value::of_unknown());
        uint32_t r1, c1, r2, c2;  // an array formula's block holds its results in every cell
        if (f.type == 'a' && parse_block(f.block, r1, c1, r2, c2) && (uint64_t)(r2 - r1 + 1) * (c2 - c1 + 1) <= 1u << 20)
            for (uint32_t r = r1; r <= r2; ++r)
                for (uint32_t c = c1; c <= c2; ++c) book.values.set(global(f.sheet, r, c), calc::Value::of_unknown());
    };
    for (size_t i = 0; i < fed.size(); ++i)
        if (!in_cycle[i]) forget(i);
    std::map<int, std::vector<calc::Area>> areas;      // large areas by sheet
    std::unordered_set<uint64_t> cells;                 // single cells read
    for (size_t i = 0; i < fed.size(); ++i) {
        const Formula& f = formulas[fed[i]];
        if (!iterating && fed[i] < circular.size() && circular[fed[i]]) {
            out(i).reason = "circular reference";
            continue;
        }
        if (f.type == 'a') {
            out(i).reason = "array formula";
            continue;
        }
        if (f.type == 'd') {
            out(i).reason = "data table";
            continue;
        }
        if (!f.text.empty() && f.text[0] == '\x01') {
            out(i).reason = "shared formula without its master";
            continue;
        }
        programs[i] = fill.program(f.text, f.row - 1, f.column - 1, book, fed[i] < fills.size() ? fills[fed[i]] : 0);
        if (programs[i]->blocked()) {
            out(i).reason = programs[i]->blocker;
            continue;
        }
        read.clear();
        if (!calc::reads(*programs[i], f.sheet, f.row - 1, f.column - 1, book, evaluator.names(), read)) continue;
        for (const calc::Area& a : read)
            for (int s = a.sheet1; s <= a.sheet2; ++s) {
                if (a.size() <= 64) {
                    // Only cells neither written nor computed by this save are read from the file.
                    for (uint32_t r = a.r1; r <= a.r2; ++r)
                        for (uint32_t c = a.c1; c <= a.c2; ++c) {
                            const uint64_t g = global(s, r + 1, c + 1);
                            if (!book.values.contains(g)) cells.insert(g);
                        }
                } else {
                    calc::Area one = a;
                    one.sheet1 = one.sheet2 = s;
                    areas[s].push_back(one);
                }
            }
    }
    // The sheets read: streamed once each, keeping only what is read.
    std::set<int> sheets;
    for (uint64_t g : cells) sheets.insert((int)(g >> 40));
    for (const auto& kv : areas) sheets.insert(kv.first);
    std::vector<std::pair<uint64_t, size_t>> strings;
    static const std::vector<calc::Area> no_areas;
    for (int s : sheets) {
        if (s < 0 || (size_t)s >= package.sheets.size()) continue;  // a new sheet holds only what it is written
        const Sheet& sheet = package.sheets[(size_t)s];
        if (sheet.part.empty() || !package.find(sheet.part)) continue;
        auto a = areas.find(s);
        Collector collector(book, s, a == areas.end() ? no_areas : a->second, cells, strings);
        collector.date1904 = package.date1904;
        scan_sheet(package, sheet.part, collector);
    }
    if (!strings.empty()) {
        std::vector<size_t> wanted;
        for (const auto& s : strings) wanted.push_back(s.second);
        StringTable texts;
        package.shared_strings_at(wanted, texts);  // sorts and dedupes `wanted`
        for (const auto& s : strings) {
            const size_t at = (size_t)(std::lower_bound(wanted.begin(), wanted.end(), s.second) - wanted.begin());
            book.values.add(s.first, calc::Value::of_text(at < texts.size() ? texts[at] : std::string()));
        }
    }

    // Every fed formula in order. Iterating, a cycle is taken as it holds;
    // false as soon as one does not hold.
    const auto runnable = [&](size_t i) -> const calc::Program* {
        const calc::Program* program = programs[i].get();
        return out(i).reason.empty() && program && !program->blocked() && !program->code.empty() ? program : nullptr;
    };
    const auto held = [&](size_t i) {
        const Formula& f = formulas[fed[i]];
        return book.cell(f.sheet, f.row - 1, f.column - 1);
    };
    const auto run = [&](bool iterating_now) {
        auto cycle = cycles.begin();
        for (size_t i = 0; i < fed.size(); ++i) {
            while (iterating_now && cycle != cycles.end() && cycle->second <= i) ++cycle;
            if (iterating_now && cycle != cycles.end() && cycle->first == i) {
                const size_t first = cycle->first, end = cycle->second;
                const bool holds = calc::holds_itself(
                    end - first,
                    [&](size_t k) {
                        const Formula& f = formulas[fed[first + k]];
                        const calc::Program* program = runnable(first + k);
                        return program ? evaluator.evaluate(*program, f.sheet, f.row - 1, f.column - 1) : calc::Outcome();
                    },
                    [&](size_t k) { return held(first + k); });
                if (!holds) return false;
                for (size_t k = first; k < end; ++k) {
                    NewResult& r = out(k);
                    if (!stored_form(held(k), r.kind, r.value)) return false;
                    r.computed = true;
                }
                i = end - 1;
                continue;
            }
            const Formula& f = formulas[fed[i]];
            const uint64_t g = global(f.sheet, f.row, f.column);
            NewResult& r = out(i);
            if (r.reason.empty()) {
                const calc::Program* program = runnable(i);
                if (!program) {
                    r.reason = !programs[i] || programs[i]->blocker.empty() ? "formula not read" : programs[i]->blocker;
                } else {
                    const calc::Outcome o = evaluator.evaluate(*program, f.sheet, f.row - 1, f.column - 1);
                    if (o.computed && stored_form(o.value, r.kind, r.value)) {
                        r.computed = true;
                        book.values.set(g, o.value);
                        continue;
                    }
                    r.reason = o.reason.empty() ? "no result" : o.reason;
                }
            }
            book.values.set(g, calc::Value::of_unknown());
        }
        return true;
    };
    if (!iterating) {
        run(false);
        return;
    }
    // A cycle that iteration may change: every cycle, and what reads one, is
    // left to the office program, as without iteration.
    std::vector<NewResult> found;
    for (size_t i = 0; i < fed.size(); ++i) found.push_back(out(i));
    if (run(true)) return;
    for (size_t i = 0; i < fed.size(); ++i) {
        out(i) = std::move(found[i]);
        forget(i);
        if (fed[i] < circular.size() && circular[fed[i]]) out(i).reason = "circular reference";
    }
    run(false);
}

}  // namespace tp::pkg
