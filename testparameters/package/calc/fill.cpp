/*
 * Finds formulas that are the same program moved by rows, so one compiled program can be shared
 * down a filled column. relative_rows scans formula text for references with relative rows,
 * moved_rows rewrites those rows, and key_into turns them into offsets from the formula's own row,
 * so formulas filled from one another get the same key. FillCache::program compiles a key's first
 * formula and checks it against the formula one row away, both re-based by relative_to, and shares
 * the program only when they match; text the scan cannot read falls back to a plain compile.
 */
#include "package/calc/fill.hpp"

#include <charconv>
#include <cstring>
#include <vector>

#include "package/calc/internal.hpp"

namespace tp::calc {
namespace {

// One end of a reference as a run of name characters shows it: "$"?
// letters (one to three) "$"? digits, or "$"? digits alone (a row).
struct RefPart {
    // True when letters come before the digits: a cell rather than a bare row.
    bool cell = false;
    // For a cell, a '$' before the digits; for digits alone, a leading '$'.
    bool row_absolute = false;
    // A written row starting with 0, which the row scan refuses to rewrite.
    bool leading_zero = false;
    // Row within 1..kRows and, for a cell, column within 1..kColumns.
    bool in_range = false;
    size_t digits = 0;  // where the row's digits start
    uint64_t row = 0;   // 1-based, as written
};

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Parses s[b, e) as one RefPart, false unless the whole run has that shape. Letters fold into a
// base-26 column (A=1, Z=26, AA=27) through their low five bits, which match in either case; the
// scan stops after four letters or nine digits so neither value can overflow.
bool ref_part(const std::string& s, size_t b, size_t e, RefPart& part) {
    size_t p = b;
    const bool first_dollar = p < e && s[p] == '$';
    if (first_dollar) ++p;
    const size_t letters = p;
    uint64_t column = 0;
    while (p < e && ascii_letter(s[p]) && p - letters < 4) column = column * 26 + uint64_t(s[p++] & 0x1f);
    const size_t nletters = p - letters;
    part.cell = nletters > 0;
    part.row_absolute = part.cell ? p < e && s[p] == '$' : first_dollar;
    if (part.cell && part.row_absolute) ++p;
    part.digits = p;
    part.row = 0;
    while (p < e && ascii_digit(s[p]) && p - part.digits < 9) part.row = part.row * 10 + uint64_t(s[p++] - '0');
    // Rejects leftover characters, a run with no digits, and four letters.
    if (p != e || p == part.digits || nletters > 3) return false;
    // At least one digit was read, so s[part.digits] exists.
    part.leading_zero = s[part.digits] == '0';
    part.in_range = part.row >= 1 && part.row <= kRows && (!part.cell || (column >= 1 && column <= kColumns));
    return true;
}

// A run of name characters and "$" marks, outside quotes.
struct Run {
    size_t begin = 0, end = 0;
};

// The run at or after `i`; false at the end, or at a bracket (a table or
// another workbook: `bracket` is set).
bool next_run(const std::string& f, size_t i, Run& run, bool& bracket) {
    const size_t n = f.size();
    while (i < n) {
        const char c = f[i];
        if (c == '[') {
            bracket = true;
            return false;
        }
        // Quoted strings and sheet names are skipped whole, a doubled quote counting as one inside
        // them, so "a""b" is one string.
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < n && !(f[j] == c && !(j + 1 < n && f[j + 1] == c))) j += f[j] == c ? 2 : 1;
            i = j + 1;
            continue;
        }
        // Name characters and '$' are taken greedily, so references, names and numbers all come
        // back as runs for the caller to sort out.
        if (c == '$' || name_char((unsigned char)c)) {
            size_t j = i;
            while (j < n && (f[j] == '$' || name_char((unsigned char)f[j]))) ++j;
            run.begin = i;
            run.end = j;
            return true;
        }
        ++i;
    }
    return false;
}

// Calls emit(begin, end, row) for each relative row of `f`'s references, in
// order, the digits at [begin, end) reading `row` (1-based); false where the
// text alone cannot tell them.
template <class Emit>
bool relative_rows(const std::string& f, Emit&& emit) {
    const size_t n = f.size();
    auto after = [&](size_t end) { return end < n ? f[end] : '\0'; };
    auto row_end = [&](const Run& r) {
        RefPart part;
        // True when a run is a bare, in-range row number, the shape the other end of rows:rows
        // must have.
        return ref_part(f, r.begin, r.end, part) && !part.cell && part.in_range;
    };
    bool bracket = false, have_previous = false;
    Run previous, r, next;
    // No runs means no rows to move; a bracket anywhere makes the text unreadable.
    if (!next_run(f, 0, r, bracket)) return !bracket;
    for (;;) {
        const bool have_next = next_run(f, r.end, next, bracket);
        if (bracket) return false;
        RefPart part;
        // A run before '(' is a function name even when it looks like a cell, as in LOG10(.
        if (ref_part(f, r.begin, r.end, part) && after(r.end) != '(') {  // else a name, a number, a function
            const bool joined_next = after(r.end) == ':' && have_next && next.begin == r.end + 1;
            // A run before '!' is a sheet name shaped like a reference, or the start of a sheet
            // span, which the text alone cannot place, so the whole scan gives up.
            if (after(r.end) == '!' || (joined_next && after(next.end) == '!')) return false;
            bool row = part.in_range;
            if (row && !part.cell) {
                // Digits alone are a row only as one end of rows:rows.
                const bool joined_previous = have_previous && r.begin > 0 && f[r.begin - 1] == ':' &&
                                             previous.end == r.begin - 1;
                // In 3:5 both runs are rows, but a lone 3 is just a number.
                row = (joined_next && row_end(next)) || (joined_previous && row_end(previous));
            }
            if (row && !part.row_absolute) {
                // A row such as A01 would not be written back the same way once moved, so the scan
                // gives up.
                if (part.leading_zero) return false;
                // Absolute rows are left as they are; only relative ones are reported.
                emit(part.digits, r.end, part.row);
            }
        }
        if (!have_next) return true;
        // The previous run is kept so a later digits-only run can tell whether it closes a rows
        // range.
        previous = r;
        have_previous = true;
        r = next;
    }
}

// Builds the cache key: the column, then the formula text with each relative row replaced by its
// offset from the formula's own 0-based row, pieces set off by NUL marks. "=A5+1" in row 3 gives
// 5-1-3 = 1, as does "=A6+1" in row 4, so both share a key; an empty key means the text could not
// be read.
void key_into(const std::string& formula, uint32_t row, uint32_t column, std::string& key) {
    key.clear();
    char number[24];
    auto put = [&](int64_t v) { key.append(number, std::to_chars(number, number + sizeof number, v).ptr); };
    // Formulas come from XML text, which holds no NUL: the marks cannot be
    // mistaken for anything written.
    put(column);
    key += '\0';
    size_t at = 0;
    const bool known = relative_rows(formula, [&](size_t begin, size_t end, uint64_t r) {
        key.append(formula, at, begin - at);
        key += '\0';
        put(int64_t(r) - 1 - int64_t(row));
        key += '\0';
        at = end;
    });
    if (!known) {
        key.clear();
        return;
    }
    key.append(formula, at, std::string::npos);
}

// Bitwise equality: 0.0 and -0.0 differ and identical NaNs match, the reverse of ==.
bool same_number(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares two compiled programs field by field: ops, number constants bit for bit, references
// with their relative flags, and array constants element by element.
bool same(const Program& a, const Program& b) {
    if (a.blocker != b.blocker || a.code.size() != b.code.size() || a.numbers.size() != b.numbers.size() ||
        a.texts != b.texts || a.references.size() != b.references.size() || a.arrays.size() != b.arrays.size())
        return false;
    for (size_t i = 0; i < a.code.size(); ++i) {
        const Op &x = a.code[i], &y = b.code[i];
        if (x.code != y.code || x.array != y.array || x.count != y.count || x.index != y.index) return false;
    }
    for (size_t i = 0; i < a.numbers.size(); ++i)
        if (!same_number(a.numbers[i], b.numbers[i])) return false;
    for (size_t i = 0; i < a.references.size(); ++i) {
        const Reference &x = a.references[i], &y = b.references[i];
        if (x.sheet1 != y.sheet1 || x.sheet2 != y.sheet2 || x.r1 != y.r1 || x.c1 != y.c1 || x.r2 != y.r2 ||
            x.c2 != y.c2 || x.relative_r1 != y.relative_r1 || x.relative_c1 != y.relative_c1 ||
            x.relative_r2 != y.relative_r2 || x.relative_c2 != y.relative_c2)
            return false;
    }
    for (size_t i = 0; i < a.arrays.size(); ++i) {
        const Matrix &x = *a.arrays[i], &y = *b.arrays[i];
        if (x.rows != y.rows || x.columns != y.columns) return false;
        for (size_t k = 0; k < x.cells.size(); ++k) {
            const Value &v = x.cells[k], &w = y.cells[k];
            if (!(v == w) || (v.kind == Value::Kind::number && !same_number(v.number, w.number))) return false;
        }
    }
    return true;
}

}  // namespace

// Rewrites each relative row shifted by `by`, so "=A5+B$2" moved by 1 gives "=A6+B$2"; returns the
// empty string if any moved row leaves 1..kRows.
std::string moved_rows(const std::string& f, int64_t by) {
    std::string out;
    size_t at = 0;
    bool inside = true;
    relative_rows(f, [&](size_t begin, size_t end, uint64_t r) {
        const int64_t row = int64_t(r) + by;
        inside = inside && row >= 1 && row <= int64_t(kRows);
        out.append(f, at, begin - at);
        out += std::to_string(row);
        at = end;
    });
    if (!inside) return std::string();
    out.append(f, at, std::string::npos);
    return out;
}

std::string fill_key(const std::string& formula, uint32_t row, uint32_t column) {
    std::string key;
    key_into(formula, row, column, key);
    return key;
}

// Re-bases relative reference parts as offsets from (row, column), wrapping modulo the sheet size
// so they stay unsigned, and keeps absolute parts; relative row 5 seen from row 3 becomes 2, row 1
// seen from row 3 becomes kRows - 2. The result is marked relative.
Program relative_to(Program program, uint32_t row, uint32_t column) {
    auto from = [](uint32_t v, bool relative, uint32_t origin, uint32_t limit) {
        return relative ? uint32_t((uint64_t(v) + limit - origin) % limit) : v;
    };
    for (Reference& r : program.references) {
        r.r1 = from(r.r1, r.relative_r1, row, kRows);
        r.r2 = from(r.r2, r.relative_r2, row, kRows);
        r.c1 = from(r.c1, r.relative_c1, column, kColumns);
        r.c2 = from(r.c2, r.relative_c2, column, kColumns);
    }
    program.relative = true;
    return program;
}

// Returns a program for `formula` at (row, column), shared between cells whose formulas were
// filled from one another; a nonzero `fill` picks a numbered slot instead of a text key. Each slot
// is checked once, by its first formula, and otherwise the formula is compiled afresh.
std::shared_ptr<const Program> FillCache::program(const std::string& formula, uint32_t row, uint32_t column,
                                                  const SheetTitles& sheets, uint32_t fill) {
    Slot* slot;
    if (fill) {
        if (numbered_.size() < fill) numbered_.resize(fill);
        slot = &numbered_[fill - 1];
    } else {
        key_into(formula, row, column, key_);
        // Text the row scan cannot read is compiled on every call and never cached.
        if (key_.empty()) return std::make_shared<const Program>(compile(formula, sheets));
        slot = &programs_[key_];
    }
    if (slot->program) return slot->program;
    Program read = compile(formula, sheets);
    // A slot whose check already failed, or a blocked program, is compiled afresh each time.
    if (slot->seen || read.blocked()) return std::make_shared<const Program>(std::move(read));
    // The key's first formula: kept when the same formula a row further (or
    // nearer) reads alike from there.
    slot->seen = true;
    int64_t by = 1;
    std::string other = moved_rows(formula, by);
    // When moving down leaves the sheet, the formula one row up is tried instead.
    if (other.empty()) other = moved_rows(formula, by = -1);
    const int64_t there = int64_t(row) + by;
    if (!other.empty() && there >= 0 && there < int64_t(kRows)) {
        Program here = relative_to(read, row, column);
        // Each side is re-based to its own cell, so a true fill gives identical offsets.
        if (same(here, relative_to(compile(other, sheets), uint32_t(there), column)))
            slot->program = std::make_shared<const Program>(std::move(here));
    }
    return slot->program ? slot->program : std::make_shared<const Program>(std::move(read));
}

}  // namespace tp::calc
