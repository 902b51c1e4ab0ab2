// The stack machine that runs a formula's program: references read through
// the Book, defined names read once and run with their references moved to
// the cell, the operators with their coercions, and implicit intersection.
#include <algorithm>
#include <cmath>

#include "package/calc/internal.hpp"

namespace tp::calc {

namespace {

// Evaluates a compiled Program by walking its ops over a stack of Items, each a plain value, a
// missing argument, an array or a list of areas. References stay areas until an operator or the
// final result needs values: scalar reduces them by implicit intersection against the evaluator's
// row and column, and matrix reads a whole area, both charging the cell budget through spend.
// Defined names are compiled once into the NameCache and run recursively, up to a fixed depth.
// Whatever cannot be computed throws NotComputed, which Evaluator::evaluate turns into an Outcome
// with a reason, while reads walks the same ops only to list the areas a formula reads.
constexpr int kMaxNameDepth = 32;
// Cap on the cells of one matrix built from a reference; a larger area throws NotComputed before
// any cell is read.
constexpr uint64_t kMaxArrayCells = 1000000;

// Where the reader's marker for a sheet-local name with its sheet
// ("\x01<index>\x01NAME") is found, the sheet and the name.
void split_name(const std::string& key, int& sheet, std::string& name) {
    // With the marker, atoi reads the digits after the first mark and stops at the second; without
    // it, `sheet` is left as the caller set it, so the caller's current sheet stays the default.
    if (!key.empty() && key[0] == '\x01') {
        size_t second = key.find('\x01', 1);
        sheet = std::atoi(key.c_str() + 1);
        name = key.substr(second + 1);
    } else {
        name = key;
    }
}

// Returns the compiled program for a defined name, compiling its formula text on first use with a
// leading '=' dropped; the cache owns each Program through a unique_ptr keyed by the DefinedName
// pointer.
const Program& name_program(NameCache& cache, const DefinedName* defined, const Book& book) {
    auto found = cache.programs.find(defined);
    if (found != cache.programs.end()) return *found->second;
    std::string text = defined->formula;
    if (!text.empty() && text[0] == '=') text.erase(0, 1);
    auto program = std::make_unique<Program>(compile(text, book));
    // The reference is taken before the unique_ptr moves into the map; moving the pointer does not
    // move the Program, so `out` stays valid.
    const Program& out = *program;
    cache.programs.emplace(defined, std::move(program));
    return out;
}

// Infinities and NaN from arithmetic become #NUM!, so operators hand on only finite numbers or
// errors.
Value check_number(double d) {
    if (!std::isfinite(d)) return Value::of_error(ErrorCode::num);
    return Value::of_number(d);
}

}  // namespace

// Text longer than kMaxText becomes #VALUE! instead of a text item, the same limit concatenation
// keeps.
Item Item::of_text(std::string s) {
    if (s.size() > kMaxText) return of_error(ErrorCode::value);
    return of(Value::of_text(std::move(s)));
}

// Numeric coercion for arithmetic: blank is 0, TRUE 1 and FALSE 0, text only when text_number
// parses it, and an error hands its own code out through `error`; returns false whenever no number
// results.
bool to_number(const Value& v, double& out, ErrorCode& error) {
    switch (v.kind) {
        case Value::Kind::number: out = v.number; return true;
        case Value::Kind::blank: out = 0.0; return true;
        case Value::Kind::boolean: out = v.boolean ? 1.0 : 0.0; return true;
        case Value::Kind::text:
            if (text_number(v.text, out)) return true;
            error = ErrorCode::value;
            return false;
        case Value::Kind::error: error = v.error; return false;
        default: error = ErrorCode::value; return false;
    }
}

// Logical coercion in the same pattern: any nonzero number is true, blank is false, and text
// counts only as the words TRUE or FALSE in any ASCII case.
bool to_boolean(const Value& v, bool& out, ErrorCode& error) {
    switch (v.kind) {
        case Value::Kind::number: out = v.number != 0.0; return true;
        case Value::Kind::blank: out = false; return true;
        case Value::Kind::boolean: out = v.boolean; return true;
        case Value::Kind::text: {
            std::string u = upper_ascii(v.text);
            if (u == "TRUE" || u == "FALSE") {
                out = u == "TRUE";
                return true;
            }
            error = ErrorCode::value;
            return false;
        }
        case Value::Kind::error: error = v.error; return false;
        default: error = ErrorCode::value; return false;
    }
}

// Text form used by concatenation: numbers through number_text, booleans as TRUE or FALSE, errors
// as their error text, and blank or any other kind as the empty string.
std::string to_text(const Value& v) {
    switch (v.kind) {
        case Value::Kind::number: return number_text(v.number);
        case Value::Kind::text: return v.text;
        case Value::Kind::boolean: return v.boolean ? "TRUE" : "FALSE";
        case Value::Kind::error: return error_text(v.error);
        default: return std::string();
    }
}

// Three-way comparison giving -1, 0 or 1. Kinds rank numbers below text below booleans, so 5 < "a"
// < FALSE; numbers within approx_equal compare equal, and text order comes from compare_text.
int compare_values(const Value& a, const Value& b) {
    auto rank = [](const Value& v) { return v.kind == Value::Kind::number ? 0 : v.kind == Value::Kind::text ? 1 : 2; };
    if (a.kind == Value::Kind::blank && b.kind == Value::Kind::blank) return 0;
    if (a.kind == Value::Kind::blank) {
        // Blank against a number acts as 0: blank against 3 gives -1, against -3 gives 1.
        if (b.kind == Value::Kind::number) return b.number == 0.0 ? 0 : (0.0 < b.number ? -1 : 1);
        if (b.kind == Value::Kind::text) return b.text.empty() ? 0 : -1;
        // Any other kind here is read as a boolean: blank equals FALSE and sorts below TRUE.
        return b.boolean ? -1 : 0;
    }
    // Swapping the operands reuses the blank-first cases and negates the sign.
    if (b.kind == Value::Kind::blank) return -compare_values(b, a);
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 0) {
        if (approx_equal(a.number, b.number)) return 0;
        return a.number < b.number ? -1 : 1;
    }
    if (ra == 1) {
        int c = compare_text(a.text, b.text);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    // Both booleans: FALSE sorts before TRUE.
    return a.boolean == b.boolean ? 0 : (a.boolean ? 1 : -1);
}

// ---------------------------------------------------------------------------

void Eval::spend(uint64_t cells) {
    // A request larger than what is left throws before anything is charged, so the unsigned budget
    // never wraps below zero.
    if (cells > budget) throw NotComputed{"reads too many cells"};
    budget -= cells;
}

// A cell the Book reports as unknown stops the whole evaluation with a reason naming that cell,
// rather than yielding a value.
Value Eval::cell(int s, uint32_t r, uint32_t c) {
    Value v = book.cell(s, r, c);
    if (v.kind == Value::Kind::unknown)
        throw NotComputed{"reads " + cell_text(book.sheet_title(s), r, c) + ", which is not computed"};
    return v;
}

// Narrows area `a` to sheet `s` and to that sheet's used range, so a whole column with data only
// in A1:D10 reads just its first ten rows; false when the sheet has no used range or the overlap
// is empty.
bool Eval::clip(const Area& a, int s, Area& out) const {
    uint32_t r1, c1, r2, c2;
    if (!book.used_range(s, r1, c1, r2, c2)) return false;
    out = a;
    out.sheet1 = out.sheet2 = s;
    out.r1 = std::max(a.r1, r1);
    out.c1 = std::max(a.c1, c1);
    out.r2 = std::min(a.r2, r2);
    out.c2 = std::min(a.c2, c2);
    return out.r1 <= out.r2 && out.c1 <= out.c2;
}

// Visits each cell of each area inside the used range, sheet by sheet, charging the budget for
// each clipped part before reading it. The callback gets row and column offsets from the area's
// unclipped top-left corner, so a caller can place values in a grid sized to the whole area.
void Eval::for_each(const Item& item, const std::function<void(const Value&, uint32_t, uint32_t)>& f) {
    for (const Area& a : item.areas) {
        // A sheet span outside the book throws instead of being skipped.
        if (a.sheet1 < 0 || a.sheet2 >= book.sheet_count()) throw NotComputed{"reads a sheet that does not exist"};
        for (int s = a.sheet1; s <= a.sheet2; ++s) {
            Area part;
            // A sheet with no overlap costs nothing and its cells are never visited.
            if (!clip(a, s, part)) continue;
            spend(part.size());
            for (uint32_t r = part.r1; r <= part.r2; ++r)
                for (uint32_t c = part.c1; c <= part.c2; ++c) f(cell(s, r, c), r - a.r1, c - a.c1);
        }
    }
}

// Reduces an item to one value. An array gives its top-left element; a reference must be one area
// on one sheet, and a multi-cell area meets the evaluator's row and column: from a formula in row
// 5, A1:A10 reads A5, and a two-dimensional area reads the cell at the formula's own row and
// column if it lies inside, else #VALUE!.
Value Eval::scalar(const Item& item) {
    switch (item.kind) {
        case Item::value: return item.v;
        // A missing argument reads as a default Value.
        case Item::missing: return Value();
        case Item::array:
            if (item.m->cells.empty()) return Value::of_error(ErrorCode::value);
            return item.m->cells[0];
        case Item::reference: {
            if (item.areas.size() != 1) return Value::of_error(ErrorCode::value);
            const Area& a = item.areas[0];
            if (a.sheet1 != a.sheet2) return Value::of_error(ErrorCode::value);
            if (a.r1 == a.r2 && a.c1 == a.c2) return cell(a.sheet1, a.r1, a.c1);
            bool in_rows = row >= a.r1 && row <= a.r2, in_columns = column >= a.c1 && column <= a.c2;
            if (a.c1 == a.c2 && in_rows) return cell(a.sheet1, row, a.c1);
            if (a.r1 == a.r2 && in_columns) return cell(a.sheet1, a.r1, column);
            if (in_rows && in_columns) return cell(a.sheet1, row, column);
            return Value::of_error(ErrorCode::value);
        }
    }
    return Value();
}

// Turns an item into a matrix: arrays are shared as they are, other non-references become 1x1, and
// a one-area, one-sheet reference is read cell by cell; multi-area or multi-sheet references give
// a 1x1 #VALUE!.
std::shared_ptr<const Matrix> Eval::matrix(const Item& item) {
    if (item.kind == Item::array) return item.m;
    auto m = std::make_shared<Matrix>();
    if (item.kind != Item::reference) {
        m->rows = m->columns = 1;
        m->cells.push_back(scalar(item));
        return m;
    }
    if (item.areas.size() != 1 || item.areas[0].sheet1 != item.areas[0].sheet2) {
        m->rows = m->columns = 1;
        m->cells.push_back(Value::of_error(ErrorCode::value));
        return m;
    }
    Area a = item.areas[0];
    // Whole columns and rows end where the sheet's used range ends.
    uint32_t r1, c1, r2, c2;
    if (book.used_range(a.sheet1, r1, c1, r2, c2)) {
        // A reference spanning every row is cut to the used range's last row, never above its own
        // first row; a whole column with data ending in row 10 gives a 10-row matrix.
        if (a.r1 == 0 && a.r2 == kRows - 1) a.r2 = std::max(r2, a.r1);
        if (a.c1 == 0 && a.c2 == kColumns - 1) a.c2 = std::max(c2, a.c1);
    } else {
        // On a sheet with nothing used, whole rows and columns shrink to a single row or column.
        if (a.r1 == 0 && a.r2 == kRows - 1) a.r2 = 0;
        if (a.c1 == 0 && a.c2 == kColumns - 1) a.c2 = 0;
    }
    // Counted in 64 bits so a full-sheet area cannot overflow before the size check.
    uint64_t n = uint64_t(a.r2 - a.r1 + 1) * (a.c2 - a.c1 + 1);
    if (n > kMaxArrayCells) throw NotComputed{"array too large"};
    spend(n);
    m->rows = a.r2 - a.r1 + 1;
    m->columns = a.c2 - a.c1 + 1;
    // Cells outside the used range keep a default Value, since for_each never visits them.
    m->cells.resize(size_t(n));
    Item clipped = Item::of_area(a);
    // for_each's offsets from the area's top-left index straight into this row-major grid.
    for_each(clipped, [&](const Value& v, uint32_t r, uint32_t c) { m->cells[size_t(r) * m->columns + c] = v; });
    return m;
}

// ---------------------------------------------------------------------------

namespace {

// Applies negate, percent or identity after numeric coercion, an error or unreadable text giving
// its error. Identity returns the original value, so +"5" stays the text "5" while a blank becomes
// 0.
Value unary(Op::Code code, const Value& v) {
    double d;
    ErrorCode e;
    if (!to_number(v, d, e)) return Value::of_error(e);
    if (code == Op::negate) return Value::of_number(-d);
    if (code == Op::percent) return Value::of_number(d / 100.0);
    return v.kind == Value::Kind::blank ? Value::of_number(0.0) : v;
}

// `a_cell` and `b_cell`: the operand was read from a cell. Error values the
// formula computed go first, left before right; then, from left to right,
// each operand's own error or failed conversion (so "x"*A1 with an error in
// A1 is #VALUE!, while "x"*NA() is #N/A).
Value binary(Op::Code code, const Value& a, const Value& b, bool a_cell = false, bool b_cell = false) {
    // The checks below follow that order: NA()*A1 with #DIV/0! in A1 returns #N/A here.
    if (a.kind == Value::Kind::error && !a_cell) return a;
    if (b.kind == Value::Kind::error && !b_cell) return b;
    if (a.kind == Value::Kind::error) return a;
    // Codes below Op::equal other than concat reach the arithmetic switch; the left operand is
    // converted now so its conversion error outranks a cell error on the right.
    if (code < Op::equal && code != Op::concat) {
        double x;
        ErrorCode e;
        if (!to_number(a, x, e)) return Value::of_error(e);
    }
    // A cell error on the right counts only after the left side has converted.
    if (b.kind == Value::Kind::error) return b;
    if (code >= Op::equal) {
        // Comparisons never coerce: mixed kinds order by compare_values's ranks, so "1"=1 is
        // FALSE.
        int c = compare_values(a, b);
        bool r = false;
        switch (code) {
            case Op::equal: r = c == 0; break;
            case Op::not_equal: r = c != 0; break;
            case Op::less: r = c < 0; break;
            case Op::greater: r = c > 0; break;
            case Op::less_equal: r = c <= 0; break;
            // The one comparison code left is greater-or-equal.
            default: r = c >= 0; break;
        }
        return Value::of_boolean(r);
    }
    if (code == Op::concat) {
        std::string s = to_text(a);
        const std::string t = to_text(b);
        // The joined length is checked before appending, so an oversized text is never built.
        if (s.size() + t.size() > kMaxText) return Value::of_error(ErrorCode::value);
        s += t;
        return Value::of_text(std::move(s));
    }
    double x, y;
    ErrorCode e;
    // The left conversion already succeeded for these codes, so a failure here carries the right
    // operand's error.
    if (!to_number(a, x, e) || !to_number(b, y, e)) return Value::of_error(e);
    switch (code) {
        case Op::add: return check_number(approx_add(x, y));
        case Op::subtract: return check_number(approx_sub(x, y));
        case Op::multiply: return check_number(x * y);
        case Op::divide:
            // An exact zero divisor, including a blank or FALSE, gives #DIV/0! before dividing.
            if (y == 0.0) return Value::of_error(ErrorCode::div0);
            return check_number(x / y);
        default:
            // 0^0 and roots of negative numbers have no value.
            if (x == 0.0 && y == 0.0) return Value::of_error(ErrorCode::num);
            // Zero to a negative power would be a division by zero.
            if (x == 0.0 && y < 0.0) return Value::of_error(ErrorCode::div0);
            double r = std::pow(x, y);
            if (r == 0.0 && x != 0.0) return Value::of_error(ErrorCode::num);  // underflow
            return check_number(r);
    }
}

// Element-wise over two matrices, the smaller stretched where it is one row
// or column; elements beyond both are #N/A.
std::shared_ptr<const Matrix> elementwise(const Matrix& a, const Matrix& b, Op::Code code) {
    auto out = std::make_shared<Matrix>();
    // The result takes the larger size each way: a 3x1 column against a 1x4 row gives 3x4, each
    // cell pairing row r of the column with column c of the row.
    out->rows = std::max(a.rows, b.rows);
    out->columns = std::max(a.columns, b.columns);
    out->cells.reserve(size_t(out->rows) * out->columns);
    auto pick = [](const Matrix& m, uint32_t r, uint32_t c, bool& ok) -> const Value& {
        // A dimension of 1 is stretched by always reading index 0; otherwise an index past the
        // matrix marks the element missing.
        uint32_t rr = m.rows == 1 ? 0 : r, cc = m.columns == 1 ? 0 : c;
        ok = rr < m.rows && cc < m.columns;
        // When `ok` is false, element 0 is returned only as a placeholder and is never combined.
        return m.cells[ok ? size_t(rr) * m.columns + cc : 0];
    };
    for (uint32_t r = 0; r < out->rows; ++r)
        for (uint32_t c = 0; c < out->columns; ++c) {
            bool ok1, ok2;
            const Value& x = pick(a, r, c, ok1);
            const Value& y = pick(b, r, c, ok2);
            // No cell flags are passed, so within arrays errors rank simply left before right.
            out->cells.push_back(ok1 && ok2 ? binary(code, x, y) : Value::of_error(ErrorCode::na));
        }
    return out;
}

// Carries out the reference operators range, union and intersection. An operand that is not a
// reference passes its own error value through, left first, and otherwise the result is #VALUE!.
Item reference_operator(Op::Code code, Item& a, Item& b) {
    if (a.kind != Item::reference || b.kind != Item::reference) {
        if (a.kind == Item::value && a.v.kind == Value::Kind::error) return a;
        if (b.kind == Item::value && b.v.kind == Value::Kind::error) return b;
        return Item::of_error(ErrorCode::value);
    }
    // Union appends b's areas to a and hands a back; the caller assigns that over a itself.
    if (code == Op::union_) {
        for (const Area& x : b.areas) a.areas.push_back(x);
        return std::move(a);
    }
    // Range builds the smallest single area covering every area of both operands, so A1:B2 with C5
    // gives A1:C5; any area on another sheet span than a's first gives #REF!.
    if (code == Op::range) {
        Area out = a.areas[0];
        for (const Item* item : {&a, &b})
            for (const Area& x : item->areas) {
                if (x.sheet1 != out.sheet1 || x.sheet2 != out.sheet2) return Item::of_error(ErrorCode::ref);
                out.r1 = std::min(out.r1, x.r1);
                out.c1 = std::min(out.c1, x.c1);
                out.r2 = std::max(out.r2, x.r2);
                out.c2 = std::max(out.c2, x.c2);
            }
        return Item::of_area(out);
    }
    // Intersection pairs each area of a with each area of b and keeps each nonempty overlap, so
    // the result may hold several areas; none at all is #NULL!.
    Item out;
    out.kind = Item::reference;
    for (const Area& x : a.areas)
        for (const Area& y : b.areas) {
            Area z;
            z.sheet1 = std::max(x.sheet1, y.sheet1);
            z.sheet2 = std::min(x.sheet2, y.sheet2);
            z.r1 = std::max(x.r1, y.r1);
            z.c1 = std::max(x.c1, y.c1);
            z.r2 = std::min(x.r2, y.r2);
            z.c2 = std::min(x.c2, y.c2);
            if (z.sheet1 <= z.sheet2 && z.r1 <= z.r2 && z.c1 <= z.c2) out.areas.push_back(z);
        }
    if (out.areas.empty()) return Item::of_error(ErrorCode::null_);
    return out;
}

}  // namespace

// Executes a program's ops and returns the one item left. `shift` goes to each reference's at()
// with the evaluator's sheet, row and column, and `depth` counts nested defined names.
Item Eval::run(const Program& program, bool shift, int depth) {
    // A program marked blocked never runs; its blocker text becomes the reason.
    if (program.blocked()) throw NotComputed{program.blocker};
    // The outermost run works in the evaluator's own stacks, kept from one
    // formula to the next; a defined name's in stacks of its own.
    std::vector<Item> own_stack, own_args;
    std::vector<Item>& stack = depth == 0 && scratch ? scratch->stack : own_stack;
    std::vector<Item>& args = depth == 0 && scratch ? scratch->args : own_args;
    // Clearing rather than reallocating keeps the scratch stack's capacity from one formula to the
    // next.
    stack.clear();
    for (const Op& op : program.code) {
        switch (op.code) {
            case Op::push_number: {
                Value& v = stack.emplace_back().v;
                v.kind = Value::Kind::number;
                v.number = program.numbers[op.index];
                break;
            }
            case Op::push_text: stack.push_back(Item::of_text(program.texts[op.index])); break;
            case Op::push_boolean: stack.push_back(Item::of_boolean(op.index != 0)); break;
            case Op::push_error: stack.push_back(Item::of_error(ErrorCode(op.index))); break;
            case Op::push_missing: { Item i; i.kind = Item::missing; stack.push_back(i); break; }
            case Op::push_array: { Item i; i.kind = Item::array; i.m = program.arrays[op.index]; stack.push_back(i); break; }
            case Op::push_reference: {
                Item& i = stack.emplace_back();
                i.kind = Item::reference;
                // at() turns the compiled reference into the area read from the evaluator's sheet,
                // row and column, under the shift flag.
                i.areas.push_back(program.references[op.index].at(sheet, row, column, shift));
                break;
            }
            case Op::push_name: {
                int name_sheet = sheet;
                std::string name;
                // A sheet-local marker replaces the current sheet; otherwise the name is looked up
                // from the formula's own sheet.
                split_name(program.texts[op.index], name_sheet, name);
                const DefinedName* defined = book.name(name, name_sheet);
                if (!defined) throw NotComputed{"name " + name + " not defined"};
                // Depth is checked before compiling or running, so a name that refers to itself
                // stops after kMaxNameDepth levels instead of recursing without end.
                if (depth >= kMaxNameDepth) throw NotComputed{"defined names nest too deep (circular reference)"};
                const Program& p = name_program(names, defined, book);
                // Name programs always run with shift set, whatever the outer program's flag.
                stack.push_back(run(p, true, depth + 1));
                break;
            }
            case Op::call: {
                // The top op.count items move into args in order, leftmost argument first, and the
                // call's one result takes their place.
                args.clear();
                size_t base = stack.size() - op.count;
                for (size_t k = base; k < stack.size(); ++k) args.push_back(std::move(stack[k]));
                stack.resize(base);
                stack.push_back(call_function(int(op.index), *this, args));
                break;
            }
            case Op::negate: case Op::identity: case Op::percent: {
                Item& x = stack.back();
                // An array operand, or a reference when op.array is set, is mapped element by
                // element; otherwise a reference collapses through scalar first.
                if (x.kind == Item::array || (op.array && x.kind == Item::reference)) {
                    auto src = matrix(x);
                    Matrix m;
                    m.rows = src->rows;
                    m.columns = src->columns;
                    for (const Value& v : src->cells) m.cells.push_back(unary(op.code, v));
                    // The result replaces the operand in place, so the stack size does not change.
                    x = Item::of_matrix(std::move(m));
                } else {
                    x = Item::of(unary(op.code, scalar(x)));
                }
                break;
            }
            case Op::range: case Op::intersect: case Op::union_: {
                // b is moved out before popping; a stays on the stack and is overwritten with the
                // result.
                Item b = std::move(stack.back());
                stack.pop_back();
                Item& a = stack.back();
                a = reference_operator(op.code, a, b);
                break;
            }
            // Each remaining op is a binary operator on the top two items.
            default: {
                Item& b = stack.back();
                Item& a = stack[stack.size() - 2];
                // An array on either side always goes element-wise; references do so only when the
                // op was compiled in array mode.
                bool arrays = a.kind == Item::array || b.kind == Item::array ||
                              (op.array && (a.kind == Item::reference || b.kind == Item::reference));
                if (arrays) {
                    auto x = matrix(a), y = matrix(b);
                    Item out;
                    out.kind = Item::array;
                    out.m = elementwise(*x, *y, op.code);
                    a = std::move(out);
                } else {
                    const Value x = scalar(a), y = scalar(b);
                    // Telling binary which operands were references lets errors read from cells
                    // rank after errors the formula computed.
                    Value v = binary(op.code, x, y, a.kind == Item::reference, b.kind == Item::reference);
                    // a becomes a plain value item with its areas and array dropped, and b is
                    // popped below.
                    a.kind = Item::value;
                    a.v = std::move(v);
                    a.areas.clear();
                    a.m.reset();
                }
                stack.pop_back();
                break;
            }
        }
    }
    // Anything other than exactly one item left means the program did not form one expression, and
    // it is treated as not computed.
    if (stack.size() != 1) throw NotComputed{"formula does not read"};
    return std::move(stack.back());
}

// ---------------------------------------------------------------------------

Stacks::Stacks() = default;
Stacks::~Stacks() = default;

// Runs one program for the cell at sheet, row and column with the evaluator's Book, name cache and
// scratch stacks, and reduces the result to one value. A NotComputed thrown anywhere in the run
// leaves computed false and records the reason.
Outcome Evaluator::evaluate(const Program& program, int sheet, uint32_t row, uint32_t column) {
    Outcome out;
    try {
        Eval e(book_, names_, sheet, row, column);
        e.scratch = &scratch_;
        // The top level shifts references only when the program is marked relative, as relative_to
        // marks it.
        Item result = e.run(program, program.relative, 0);
        // A reference result is read by implicit intersection, an array by its top-left element.
        Value v = e.scalar(result);
        // A formula never gives a blank: an empty cell it ends on reads 0.
        if (v.kind == Value::Kind::blank) v = Value::of_number(0.0);
        // Catches a non-finite number that reaches the result without passing an operator, such as
        // one read from a cell.
        if (v.kind == Value::Kind::number && !std::isfinite(v.number)) v = Value::of_error(ErrorCode::num);
        if (v.kind == Value::Kind::number && v.number == 0.0) v.number = 0.0;  // no negative zero
        out.computed = true;
        out.value = std::move(v);
    } catch (const NotComputed& n) {
        out.reason = n.reason;
    }
    return out;
}

// Compiles the text against the same Book on every call; this form keeps no compiled program.
Outcome Evaluator::evaluate(const std::string& formula, int sheet, uint32_t row, uint32_t column) {
    return evaluate(compile(formula, book_), sheet, row, column);
}

// One-off form: a fresh Evaluator each call, so no names or stacks are shared between calls.
Outcome evaluate(const std::string& formula, int sheet, uint32_t row, uint32_t column, const Book& book) {
    Evaluator e(book);
    return e.evaluate(formula, sheet, row, column);
}

namespace {

// Lists the areas a program reads without evaluating it, following defined names with shift set as
// run does. Returns false when the program is blocked or a name is undefined or nests too deep,
// but keeps collecting the rest.
bool collect(const Program& program, int sheet, uint32_t row, uint32_t column, bool shift, const Book& book,
             NameCache& names, std::vector<Area>& areas, int depth) {
    if (program.blocked()) return false;
    bool known = true;
    for (const Op& op : program.code) {
        if (op.code == Op::push_reference) {
            areas.push_back(program.references[op.index].at(sheet, row, column, shift));
        } else if (op.code == Op::push_name) {
            int name_sheet = sheet;
            std::string name;
            split_name(program.texts[op.index], name_sheet, name);
            const DefinedName* defined = book.name(name, name_sheet);
            if (!defined || depth >= kMaxNameDepth) {
                known = false;
                continue;
            }
            const Program& p = name_program(names, defined, book);
            // Recursing before combining keeps the collection going after an earlier name failed.
            known = collect(p, sheet, row, column, true, book, names, areas, depth + 1) && known;
        }
    }
    return known;
}

}  // namespace

// Appends to `areas` without clearing it, so a caller can gather several formulas into one list.
bool reads(const Program& program, int sheet, uint32_t row, uint32_t column, const Book& book, NameCache& names,
           std::vector<Area>& areas) {
    return collect(program, sheet, row, column, program.relative, book, names, areas, 0);
}

}  // namespace tp::calc
