// The function library: each function takes its evaluated arguments (values,
// references, arrays) and gives one item. Argument errors are thrown as
// Fail and become the function's result, so the leftmost failing argument
// decides it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "package/calc/internal.hpp"

namespace tp::calc {

namespace {

// Thrown by the helpers below to leave a function with an error code; call_function catches it and
// turns the code into the function's error result.
struct Fail {
    ErrorCode code;
};

using Args = std::vector<Item>;

// (M_PI is not standard C++.)
constexpr double kPi = 3.14159265358979323846;

// Every argument check ends here, so a function stops at the first argument that fails; reading
// arguments from left to right is what makes the leftmost one decide.
[[noreturn]] void fail(ErrorCode code) { throw Fail{code}; }

// Reduces an item to one value through the evaluator; what a multi-cell reference or an array
// gives here is up to Eval::scalar.
Value val(Eval& e, const Item& i) { return e.scalar(i); }

// True both past the end of the list and for an argument left empty, so optional arguments can be
// tested by position alone.
bool missing(const Args& a, size_t k) { return k >= a.size() || a[k].kind == Item::missing; }

// Converts through to_number and throws the conversion's error code, so a text that is not a
// number fails the whole function with that code.
double num(Eval& e, const Item& i) {
    Value v = val(e, i);
    double d;
    ErrorCode err;
    if (!to_number(v, d, err)) fail(err);
    return d;
}

// The fallback is used only when the argument is absent or empty; a present argument that fails to
// convert still throws.
double num_or(Eval& e, const Args& a, size_t k, double fallback) { return missing(a, k) ? fallback : num(e, a[k]); }

// Like num, but for truth values via to_boolean; its error code becomes the function's result.
bool boolean(Eval& e, const Item& i) {
    Value v = val(e, i);
    bool b;
    ErrorCode err;
    if (!to_boolean(v, b, err)) fail(err);
    return b;
}

// Errors are thrown rather than turned into text, so a text function given an error gives that
// error.
std::string text(Eval& e, const Item& i) {
    Value v = val(e, i);
    if (v.kind == Value::Kind::error) fail(v.error);
    return to_text(v);
}

// Infinite and NaN results become #NUM!, so an overflowing result such as EXP(1000) never comes
// back as a non-finite number.
Item number_item(double d) {
    if (!std::isfinite(d)) return Item::of_error(ErrorCode::num);
    return Item::of_number(d);
}

// Calls f for every number the arguments give as aggregates read them:
// numbers, booleans and numeric texts written as arguments; only numbers in
// references and arrays. Errors anywhere stop with that error.
template <class F>
void each_number(Eval& e, const Args& args, F f) {
    // Arguments are read in order, so the first error met from left to right is the one thrown.
    for (const Item& a : args) {
        switch (a.kind) {
            // An argument left empty counts as the number 0, so AVERAGE(4,) is (4+0)/2 = 2.
            case Item::missing: f(0.0); break;
            case Item::value: {
                // An error value throws its own code; any other written value goes through num, so
                // one that to_number rejects throws instead of being skipped.
                if (a.v.kind == Value::Kind::error) fail(a.v.error);
                f(num(e, a));
                break;
            }
            case Item::array:
                // Array cells that are texts, booleans or blanks are skipped; only number cells
                // reach f, but an error cell still stops the walk.
                for (const Value& v : a.m->cells) {
                    if (v.kind == Value::Kind::error) fail(v.error);
                    if (v.kind == Value::Kind::number) f(v.number);
                }
                break;
            case Item::reference:
                // The evaluator walks the reference's cells; the row and column it passes are not
                // needed here.
                e.for_each(a, [&](const Value& v, uint32_t, uint32_t) {
                    if (v.kind == Value::Kind::error) fail(v.error);
                    if (v.kind == Value::Kind::number) f(v.number);
                });
                break;
        }
    }
}

// ---- aggregates ------------------------------------------------------------

// Sums add the arguments from the last to the first (the cells of each in
// order), as office programs take them off their stack; that order decides
// which sums cancel to 0. Errors still go by the leftmost argument.
template <class F>
void each_number_from_last(Eval& e, const Args& args, F f) {
    // Each argument's numbers are gathered first, in argument order, so errors are still met from
    // left to right before any number is added.
    std::vector<std::vector<double>> parts(args.size());
    for (size_t k = 0; k < args.size(); ++k) {
        // A one-item list lets each_number handle this argument alone.
        Args one(1, args[k]);
        each_number(e, one, [&](double d) { parts[k].push_back(d); });
    }
    // k counts down from args.size() to 0: for SUM(a, b) the numbers of b are fed first, then
    // those of a, each argument's own cells in their order.
    for (size_t k = args.size(); k-- > 0;)
        for (double d : parts[k]) f(d);
}

Item fn_sum(Eval& e, Args& a) {
    // Sum takes the numbers in the order each_number_from_last feeds them; number_item turns an
    // overflowing total into #NUM!.
    Sum s;
    each_number_from_last(e, a, [&](double d) { s.add(d); });
    return number_item(s.get());
}

Item fn_product(Eval& e, Args& a) {
    // any tells an empty product from a real one: with no number at all (say, a range of texts)
    // PRODUCT gives 0, not 1.
    double p = 1.0;
    bool any = false;
    each_number(e, a, [&](double d) { p *= d; any = true; });
    return number_item(any ? p : 0.0);
}

Item fn_sumsq(Eval& e, Args& a) {
    Sum s;
    // Squares are fed in the same order as SUM feeds its numbers.
    each_number_from_last(e, a, [&](double d) { s.add(d * d); });
    return number_item(s.get());
}

Item fn_average(Eval& e, Args& a) {
    Sum s;
    double n = 0;
    // n counts every number fed, including the 0 of an empty argument.
    each_number_from_last(e, a, [&](double d) { s.add(d); ++n; });
    // No number at all, e.g. a range holding only texts, gives #DIV/0!.
    if (n == 0) return Item::of_error(ErrorCode::div0);
    return number_item(s.get() / n);
}

Item fn_min(Eval& e, Args& a) {
    // m starts at +infinity; when no number is seen it stays infinite and MIN gives 0.
    double m = INFINITY;
    each_number(e, a, [&](double d) { m = std::min(m, d); });
    return Item::of_number(std::isinf(m) ? 0.0 : m);
}

Item fn_max(Eval& e, Args& a) {
    // Mirror of MIN: no number leaves m at -infinity and the result is 0.
    double m = -INFINITY;
    each_number(e, a, [&](double d) { m = std::max(m, d); });
    return Item::of_number(std::isinf(m) ? 0.0 : m);
}

// Numbers in left-to-right order under each_number's rules; used where a sort replaces the order
// anyway.
std::vector<double> collect(Eval& e, const Args& a) {
    std::vector<double> out;
    each_number(e, a, [&](double d) { out.push_back(d); });
    return out;
}

Item fn_median(Eval& e, Args& a) {
    std::vector<double> v = collect(e, a);
    // MEDIAN with no numbers is #NUM!.
    if (v.empty()) return Item::of_error(ErrorCode::num);
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // An odd count takes the middle, {1,3,7} gives v[1] = 3; an even count averages the two
    // middles, {1,3,7,9} gives (3+7)/2 = 5.
    return number_item(n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0);
}

Item fn_large_small(Eval& e, Args& a, bool large) {
    // Only the first argument is the data; a[1] is the rank, read after the data so errors in the
    // data come first.
    Args first(a.begin(), a.begin() + 1);
    std::vector<double> v = collect(e, first);
    // The rank is rounded up, so a rank of 1.2 takes the second.
    double k = std::ceil(num(e, a[1]));
    // The rank must lie in 1..count; with no data even a rank of 1 is #NUM!.
    if (k < 1 || k > double(v.size())) return Item::of_error(ErrorCode::num);
    std::sort(v.begin(), v.end());
    // After the ascending sort the k-th largest sits at size-k and the k-th smallest at k-1: for
    // {5,2,9} and k = 1, LARGE gives v[2] = 9 and SMALL gives v[0] = 2.
    return Item::of_number(large ? v[v.size() - size_t(k)] : v[size_t(k) - 1]);
}
Item fn_large(Eval& e, Args& a) { return fn_large_small(e, a, true); }
Item fn_small(Eval& e, Args& a) { return fn_large_small(e, a, false); }

// COUNT never fails: written errors and non-numeric texts are simply not counted, and in arrays
// and references only number cells count.
Item fn_count(Eval& e, Args& a) {
    double n = 0;
    for (const Item& i : a) {
        if (i.kind == Item::value) {
            double d;
            ErrorCode err;
            // A written text counts only when to_number accepts it; the error code it would give
            // is dropped.
            if (i.v.kind == Value::Kind::number || i.v.kind == Value::Kind::boolean ||
                (i.v.kind == Value::Kind::text && to_number(i.v, d, err)))
                ++n;
        } else if (i.kind == Item::array) {
            for (const Value& v : i.m->cells) n += v.kind == Value::Kind::number;
        } else if (i.kind == Item::reference) {
            e.for_each(i, [&](const Value& v, uint32_t, uint32_t) { n += v.kind == Value::Kind::number; });
        }
    }
    return Item::of_number(n);
}

// Every written value counts, errors and empty texts included; an empty argument is not a value
// and does not count; in arrays and references only blank cells are left out.
Item fn_counta(Eval& e, Args& a) {
    double n = 0;
    for (const Item& i : a) {
        if (i.kind == Item::value) {
            ++n;
        } else if (i.kind == Item::array) {
            for (const Value& v : i.m->cells) n += v.kind != Value::Kind::blank;
        } else if (i.kind == Item::reference) {
            e.for_each(i, [&](const Value& v, uint32_t, uint32_t) { n += v.kind != Value::Kind::blank; });
        }
    }
    return Item::of_number(n);
}

// Cells of a reference item, without clipping.
uint64_t cell_count(const Item& i) {
    uint64_t n = 0;
    for (const Area& a : i.areas) n += a.size();
    return n;
}

Item fn_countblank(Eval& e, Args& a) {
    // A non-reference argument is one value: COUNTBLANK gives 1 for a blank or an empty text and 0
    // for anything else.
    if (a[0].kind != Item::reference) {
        Value v = val(e, a[0]);
        return Item::of_number(v.kind == Value::Kind::blank || (v.kind == Value::Kind::text && v.text.empty()));
    }
    uint64_t seen = 0, filled = 0;
    // Only the cells the evaluator visits can be filled; every other cell of the areas counts as
    // blank.
    e.for_each(a[0], [&](const Value& v, uint32_t, uint32_t) {
        ++seen;
        filled += !(v.kind == Value::Kind::blank || (v.kind == Value::Kind::text && v.text.empty()));
    });
    // Blank cells are all cells of the areas minus the filled ones, e.g. A1:A10 with three filled
    // cells gives 7.
    return Item::of_number(double(cell_count(a[0]) - filled));
}

// ---- conditional aggregates ------------------------------------------------

// The cell of `item` (a reference or array) at offset (r, c) from its top
// left, as SUMIF's sum range is read: stretched to the criteria range.
Value offset_value(Eval& e, const Item& item, uint32_t r, uint32_t c) {
    // Offsets past an array's size read as blank.
    if (item.kind == Item::array) {
        if (r < item.m->rows && c < item.m->columns) return item.m->at(r, c);
        return Value();
    }
    // Only a single-area reference can be offset; a plain value or a union of areas is #VALUE!.
    if (item.kind != Item::reference || item.areas.size() != 1) fail(ErrorCode::value);
    const Area& a = item.areas[0];
    // 64-bit sums keep r1+r from wrapping; cells past kRows or kColumns read as blank, so a sum
    // range near the sheet's edge stretches into blanks.
    uint64_t rr = uint64_t(a.r1) + r, cc = uint64_t(a.c1) + c;
    if (rr >= kRows || cc >= kColumns) return Value();
    return e.cell(a.sheet1, uint32_t(rr), uint32_t(cc));
}

// Rows and columns of an argument as the criteria functions compare them.
struct Shape {
    uint32_t rows, columns;
};

Shape shape(const Item& i) {
    if (i.kind == Item::array) return {i.m->rows, i.m->columns};
    if (i.kind == Item::reference && i.areas.size() == 1)
        return {i.areas[0].r2 - i.areas[0].r1 + 1, i.areas[0].c2 - i.areas[0].c1 + 1};
    // Plain values and multi-area references count as a single cell.
    return {1, 1};
}

// Runs f(r, c) for each position of the criteria ranges where every
// criterion holds. The first range is walked (inside the used range), the
// others read at the same offsets; positions outside the used range are
// counted in `outside` when they would match as blanks.
template <class F>
void each_match(Eval& e, const Args& a, size_t first, size_t pairs, F f, uint64_t* outside = nullptr) {
    // One Criterion per (range, criterion) pair, built in argument order so the first bad range or
    // criterion decides the error.
    std::vector<Criterion> criteria;
    Shape s = shape(a[first]);
    for (size_t k = 0; k < pairs; ++k) {
        // Ranges sit at first, first+2, and so on; each one's criterion follows it.
        const Item& range = a[first + 2 * k];
        if (range.kind == Item::value && range.v.kind == Value::Kind::error) fail(range.v.error);
        if (range.kind != Item::reference && range.kind != Item::array) fail(ErrorCode::value);
        Shape t = shape(range);
        // Every range must have the first range's shape: A1:A5 with B1:B4 is #VALUE!.
        if (t.rows != s.rows || t.columns != s.columns) fail(ErrorCode::value);
        Value c = val(e, a[first + 2 * k + 1]);
        criteria.emplace_back(c);
    }
    // Criteria are tested in order and stop at the first that fails, so later ranges are only read
    // where the earlier ones matched.
    auto test = [&](const Value& v, uint32_t r, uint32_t c) {
        if (!criteria[0].matches(v)) return;
        for (size_t k = 1; k < pairs; ++k)
            if (!criteria[k].matches(offset_value(e, a[first + 2 * k], r, c))) return;
        f(r, c);
    };
    const Item& range = a[first];
    // An array is walked in full, row by row, and outside is left untouched.
    if (range.kind == Item::array) {
        for (uint32_t r = 0; r < range.m->rows; ++r)
            for (uint32_t c = 0; c < range.m->columns; ++c) test(range.m->at(r, c), r, c);
        return;
    }
    uint64_t seen = 0;
    // For a reference only the cells for_each gives are tested; r and c are offsets from the
    // range's top left, the same offsets the other ranges are read at.
    e.for_each(range, [&](const Value& v, uint32_t r, uint32_t c) {
        ++seen;
        test(v, r, c);
    });
    // Cells never visited are blank; they count as matches only when every criterion's
    // matches_blank holds, e.g. a 100-cell range with 20 visited cells adds 80.
    if (outside) {
        bool blanks = true;
        for (const Criterion& c : criteria) blanks = blanks && c.matches_blank();
        *outside = blanks ? cell_count(range) - seen : 0;
    }
}

Item fn_countif(Eval& e, Args& a) {
    uint64_t n = 0, outside = 0;
    // With COUNTIF's two arguments this is one pair; visited matches and unvisited blank matches
    // are added together.
    each_match(e, a, 0, a.size() / 2, [&](uint32_t, uint32_t) { ++n; }, &outside);
    return Item::of_number(double(n + outside));
}

Item fn_countifs(Eval& e, Args& a) {
    // An odd count would leave a range without its criterion.
    if (a.size() % 2) fail(ErrorCode::value);
    return fn_countif(e, a);
}

void sum_matches(Eval& e, Args& a, size_t value_arg, size_t first, size_t pairs, Sum& s, double& n,
                 double* lo = nullptr, double* hi = nullptr) {
    // values is the range to be summed, read at the offset of each match.
    const Item& values = a[value_arg];
    if (values.kind == Item::value && values.v.kind == Value::Kind::error) fail(values.v.error);
    if (values.kind != Item::reference && values.kind != Item::array) fail(ErrorCode::value);
    // For each match the value at the same offset is read; an error there fails the function, and
    // a non-number is skipped and not counted in n.
    each_match(e, a, first, pairs, [&](uint32_t r, uint32_t c) {
        Value v = offset_value(e, values, r, c);
        if (v.kind == Value::Kind::error) fail(v.error);
        if (v.kind != Value::Kind::number) return;
        s.add(v.number);
        ++n;
        // lo and hi are tracked only when MAXIFS or MINIFS pass them.
        if (lo) *lo = std::min(*lo, v.number);
        if (hi) *hi = std::max(*hi, v.number);
    });
}

Item fn_sumif(Eval& e, Args& a) {
    Sum s;
    double n = 0;
    // Rebuilt as (range, criterion, sum range) so sum_matches finds the sum range at index 2;
    // without a third argument the criteria range itself is summed.
    Args x = {a[0], a[1]};
    x.push_back(missing(a, 2) ? a[0] : a[2]);
    // One pair from index 0; the sum range is read at each match's offset, so a one-cell sum range
    // stretches: SUMIF(A1:A3, ">0", B1) reads B1 to B3.
    sum_matches(e, x, 2, 0, 1, s, n);
    return number_item(s.get());
}

Item fn_averageif(Eval& e, Args& a) {
    Sum s;
    double n = 0;
    // Same layout as SUMIF, dividing by the number of numeric values matched.
    Args x = {a[0], a[1]};
    x.push_back(missing(a, 2) ? a[0] : a[2]);
    sum_matches(e, x, 2, 0, 1, s, n);
    // n counts only matched cells whose value is a number, so matches that all land on texts give
    // #DIV/0!.
    if (n == 0) return Item::of_error(ErrorCode::div0);
    return number_item(s.get() / n);
}

Item fn_sumifs(Eval& e, Args& a) {
    // The value range comes first and pairs follow, so the count must be odd: SUMIFS(s, r1, c1)
    // has three.
    if (a.size() % 2 == 0) fail(ErrorCode::value);
    Sum s;
    double n = 0;
    // Value range at index 0, pairs from index 1, a.size()/2 of them: five arguments give two
    // pairs.
    sum_matches(e, a, 0, 1, a.size() / 2, s, n);
    return number_item(s.get());
}

Item fn_averageifs(Eval& e, Args& a) {
    if (a.size() % 2 == 0) fail(ErrorCode::value);
    Sum s;
    double n = 0;
    sum_matches(e, a, 0, 1, a.size() / 2, s, n);
    if (n == 0) return Item::of_error(ErrorCode::div0);
    return number_item(s.get() / n);
}

Item fn_maxifs(Eval& e, Args& a) {
    if (a.size() % 2 == 0) fail(ErrorCode::value);
    Sum s;
    double n = 0, lo = INFINITY, hi = -INFINITY;
    sum_matches(e, a, 0, 1, a.size() / 2, s, n, &lo, &hi);
    // Without a numeric match hi stays at -infinity, so n selects 0 instead.
    return Item::of_number(n ? hi : 0.0);
}

Item fn_minifs(Eval& e, Args& a) {
    if (a.size() % 2 == 0) fail(ErrorCode::value);
    Sum s;
    double n = 0, lo = INFINITY, hi = -INFINITY;
    sum_matches(e, a, 0, 1, a.size() / 2, s, n, &lo, &hi);
    // Without a numeric match lo stays at +infinity, so n selects 0 instead.
    return Item::of_number(n ? lo : 0.0);
}

Item fn_sumproduct(Eval& e, Args& a) {
    std::vector<std::shared_ptr<const Matrix>> ms;
    // All arguments are checked for empties and written errors before any is converted, so such an
    // error wins over a later shape mismatch.
    for (const Item& i : a) {
        if (i.kind == Item::missing) fail(ErrorCode::value);
        if (i.kind == Item::value && i.v.kind == Value::Kind::error) fail(i.v.error);
    }
    for (const Item& i : a) {
        // Each argument becomes a matrix through the evaluator and must have the first one's rows
        // and columns.
        ms.push_back(e.matrix(i));
        if (ms.back()->rows != ms[0]->rows || ms.back()->columns != ms[0]->columns) fail(ErrorCode::value);
    }
    Sum s;
    size_t n = ms[0]->cells.size();
    // Cells are multiplied position by position across all matrices; a non-number cell makes that
    // product 0, and an error cell fails the whole function.
    for (size_t k = 0; k < n; ++k) {
        double p = 1.0;
        for (const auto& m : ms) {
            const Value& v = m->cells[k];
            if (v.kind == Value::Kind::error) fail(v.error);
            p *= v.kind == Value::Kind::number ? v.number : 0.0;
        }
        s.add(p);
    }
    return number_item(s.get());
}

// ---- rounding and arithmetic -----------------------------------------------

int places(Eval& e, const Args& a, size_t k) {
    // A missing count means 0; counts are held to -400..400 and then truncated toward zero, so 2.7
    // places is 2 and -1.5 is -1.
    double d = num_or(e, a, k, 0.0);
    if (d > 400) d = 400;
    if (d < -400) d = -400;
    return int(std::trunc(d));
}

Item fn_round(Eval& e, Args& a) {
    // The number is read before the places, so an error in the number decides; round_decimal does
    // the rounding.
    double x = num(e, a[0]);
    return number_item(round_decimal(x, places(e, a, 1)));
}
Item fn_roundup(Eval& e, Args& a) {
    double x = num(e, a[0]);
    return number_item(round_decimal(x, places(e, a, 1), Rounding::up));
}
Item fn_rounddown(Eval& e, Args& a) {
    double x = num(e, a[0]);
    return number_item(round_decimal(x, places(e, a, 1), Rounding::down));
}
Item fn_trunc(Eval& e, Args& a) {
    double x = num(e, a[0]);
    // Uses the same down rounding as ROUNDDOWN, with places defaulting to 0 through places().
    return number_item(round_decimal(x, places(e, a, 1), Rounding::down));
}
Item fn_int(Eval& e, Args& a) { return number_item(approx_floor(num(e, a[0]))); }

Item fn_mround(Eval& e, Args& a) {
    double x = num(e, a[0]), m = num(e, a[1]);
    // A zero multiple or a zero number gives 0; a number and multiple of different signs give
    // #NUM!.
    if (m == 0.0 || x == 0.0) return Item::of_number(0.0);
    if ((x < 0) != (m < 0)) return Item::of_error(ErrorCode::num);
    // Nearest multiple by adding a half before approx_floor: MROUND(7, 3) is floor(2.33 + 0.5) * 3
    // = 6, and MROUND(8, 3) is floor(3.17) * 3 = 9.
    return number_item(approx_floor(x / m + 0.5) * m);
}

Item fn_ceiling(Eval& e, Args& a) {
    double x = num(e, a[0]);
    // Without a significance the sign of x is used, so CEILING(-2.5) uses -1.
    double s = missing(a, 1) ? (x < 0 ? -1.0 : 1.0) : num(e, a[1]);
    // CEILING gives 0 for a zero significance, where FLOOR gives #DIV/0!.
    if (x == 0.0 || s == 0.0) return Item::of_number(0.0);
    // Only a positive number with a negative significance is #NUM!; a negative number with a
    // positive significance goes on.
    if (x > 0 && s < 0) return Item::of_error(ErrorCode::num);
    // x/s is rounded up and scaled back: CEILING(7, 5) is ceil(1.4) * 5 = 10.
    return number_item(approx_ceil(x / s) * s);
}

Item fn_floor(Eval& e, Args& a) {
    double x = num(e, a[0]);
    double s = missing(a, 1) ? (x < 0 ? -1.0 : 1.0) : num(e, a[1]);
    if (x == 0.0) return Item::of_number(0.0);
    if (s == 0.0) return Item::of_error(ErrorCode::div0);
    if (x > 0 && s < 0) return Item::of_error(ErrorCode::num);
    // x/s is rounded down and scaled back: FLOOR(7, 5) is floor(1.4) * 5 = 5.
    return number_item(approx_floor(x / s) * s);
}

Item fn_abs(Eval& e, Args& a) { return number_item(std::fabs(num(e, a[0]))); }
Item fn_sign(Eval& e, Args& a) {
    double x = num(e, a[0]);
    return Item::of_number(x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0);
}
Item fn_sqrt(Eval& e, Args& a) {
    double x = num(e, a[0]);
    if (x < 0) return Item::of_error(ErrorCode::num);
    return number_item(std::sqrt(x));
}
Item fn_power(Eval& e, Args& a) {
    double x = num(e, a[0]), y = num(e, a[1]);
    // POWER(0, 0) is #NUM! and zero to a negative power is #DIV/0!, both decided before pow runs.
    if (x == 0.0 && y == 0.0) return Item::of_error(ErrorCode::num);
    if (x == 0.0 && y < 0.0) return Item::of_error(ErrorCode::div0);
    double r = std::pow(x, y);
    if (r == 0.0 && x != 0.0) return Item::of_error(ErrorCode::num);  // underflow
    return number_item(r);
}
Item fn_exp(Eval& e, Args& a) { return number_item(std::exp(num(e, a[0]))); }
Item fn_ln(Eval& e, Args& a) {
    double x = num(e, a[0]);
    if (x <= 0) return Item::of_error(ErrorCode::num);
    return number_item(std::log(x));
}
Item fn_log10(Eval& e, Args& a) {
    double x = num(e, a[0]);
    if (x <= 0) return Item::of_error(ErrorCode::num);
    return number_item(std::log10(x));
}
Item fn_log(Eval& e, Args& a) {
    double x = num(e, a[0]);
    // The base defaults to 10; base 10 goes straight to log10 rather than dividing two logarithms.
    double b = num_or(e, a, 1, 10.0);
    if (x <= 0 || b <= 0) return Item::of_error(ErrorCode::num);
    // Base 1 would divide by log(1) = 0.
    if (b == 1.0) return Item::of_error(ErrorCode::div0);
    if (b == 10.0) return number_item(std::log10(x));
    return number_item(std::log(x) / std::log(b));
}
Item fn_mod(Eval& e, Args& a) {
    double x = num(e, a[0]), d = num(e, a[1]);
    if (d == 0.0) return Item::of_error(ErrorCode::div0);
    // x - floor(x/d)*d takes the divisor's sign: MOD(-7, 3) is -7 - (-3 * 3) = 2.
    double r = approx_sub(x, approx_floor(x / d) * d);
    // The remainder must lie from 0 toward d, d itself excluded; any other result is #NUM!.
    if ((d > 0 && r >= 0 && r < d) || (d < 0 && r <= 0 && r > d)) return Item::of_number(r);
    return Item::of_error(ErrorCode::num);
}
Item fn_quotient(Eval& e, Args& a) {
    double x = num(e, a[0]), d = num(e, a[1]);
    if (d == 0.0) return Item::of_error(ErrorCode::div0);
    // Truncation is toward zero after approx_value: QUOTIENT(-7, 2) is -3.
    return number_item(std::trunc(approx_value(x / d)));
}
Item fn_pi(Eval&, Args&) { return Item::of_number(kPi); }

// Wraps a one-argument math function with number conversion and the #NUM! check on non-finite
// results.
template <double (*F)(double)>
Item unary_math(Eval& e, Args& a) { return number_item(F(num(e, a[0]))); }

// Sine, cosine and tangent of angles so large that no digit of the result
// is known are #NUM!.
template <double (*F)(double)>
Item trigonometric(Eval& e, Args& a) {
    double x = num(e, a[0]);
    // Arguments of this size or more give #NUM! before F runs.
    if (std::fabs(x) >= 134217728.0) return Item::of_error(ErrorCode::num);
    return number_item(F(x));
}

Item fn_asin(Eval& e, Args& a) {
    double x = num(e, a[0]);
    // Outside -1..1 the arc sine has no real value.
    if (x < -1 || x > 1) return Item::of_error(ErrorCode::num);
    return number_item(std::asin(x));
}
Item fn_acos(Eval& e, Args& a) {
    double x = num(e, a[0]);
    if (x < -1 || x > 1) return Item::of_error(ErrorCode::num);
    return number_item(std::acos(x));
}
Item fn_atan2(Eval& e, Args& a) {
    double x = num(e, a[0]), y = num(e, a[1]);
    // The first argument is x and the second y, passed to atan2 as (y, x); both zero is #DIV/0!.
    if (x == 0.0 && y == 0.0) return Item::of_error(ErrorCode::div0);
    return number_item(std::atan2(y, x));
}
Item fn_degrees(Eval& e, Args& a) { return number_item(num(e, a[0]) * (180.0 / kPi)); }
Item fn_radians(Eval& e, Args& a) { return number_item(num(e, a[0]) * (kPi / 180.0)); }

// The magnitude is rounded up to a whole number, then to the next even or odd one, and the sign
// restored: EVEN(-1.5) rounds 1.5 to 2, already even, giving -2; ODD(2) goes from 2 to 3.
Item fn_even_odd(Eval& e, Args& a, bool even) {
    double x = num(e, a[0]);
    double m = std::fabs(x);
    double r = approx_ceil(m);
    if (even) {
        if (std::fmod(r, 2.0) != 0) r += 1;
    } else {
        if (std::fmod(r, 2.0) == 0) r += 1;
    }
    return number_item(x < 0 ? -r : r);
}
Item fn_even(Eval& e, Args& a) { return fn_even_odd(e, a, true); }
Item fn_odd(Eval& e, Args& a) { return fn_even_odd(e, a, false); }

Item fn_fact(Eval& e, Args& a) {
    // The fraction is dropped first, so FACT(5.9) is 5! = 120.
    double x = std::floor(num(e, a[0]));
    if (x < 0) return Item::of_error(ErrorCode::num);
    // Beyond 170 the product no longer fits a double.
    if (x > 170) return Item::of_error(ErrorCode::num);
    double r = 1;
    for (int k = 2; k <= int(x); ++k) r *= k;
    return Item::of_number(r);
}

// ---- logic -----------------------------------------------------------------

Item pick_missing_zero(const Item& i) {
    // An argument left empty in IF, IFS, SWITCH, CHOOSE and the like yields 0 rather than staying
    // missing.
    if (i.kind == Item::missing) return Item::of_number(0.0);
    return i;
}

Item fn_if(Eval& e, Args& a) {
    // An array condition makes IF work cell by cell and return an array of the condition's shape.
    if (a[0].kind == Item::array) {
        const Matrix& c = *a[0].m;
        Matrix out;
        out.rows = c.rows;
        out.columns = c.columns;
        // A missing branch reads as FALSE in every cell.
        auto t = missing(a, 1) ? nullptr : e.matrix(a[1]);
        auto f = missing(a, 2) ? nullptr : e.matrix(a[2]);
        auto at = [](const std::shared_ptr<const Matrix>& m, uint32_t r, uint32_t k) {
            if (!m) return Value::of_boolean(false);
            // A branch of one row or one column repeats along that side; other positions past its
            // size are #N/A, so a 3x1 condition with a 2x1 branch has #N/A in its third row.
            uint32_t rr = m->rows == 1 ? 0 : r, cc = m->columns == 1 ? 0 : k;
            if (rr >= m->rows || cc >= m->columns) return Value::of_error(ErrorCode::na);
            return m->at(rr, cc);
        };
        for (uint32_t r = 0; r < c.rows; ++r)
            for (uint32_t k = 0; k < c.columns; ++k) {
                bool b;
                ErrorCode err;
                // A condition cell that is not a truth value becomes its own error cell instead of
                // failing the whole IF.
                if (!to_boolean(c.at(r, k), b, err)) out.cells.push_back(Value::of_error(err));
                else out.cells.push_back(b ? at(t, r, k) : at(f, r, k));
            }
        return Item::of_matrix(std::move(out));
    }
    bool c = boolean(e, a[0]);
    // The chosen branch is returned as given, so a reference stays a reference; with no branch on
    // that side IF gives TRUE or FALSE.
    if (c) return a.size() > 1 ? pick_missing_zero(a[1]) : Item::of_boolean(true);
    return a.size() > 2 ? pick_missing_zero(a[2]) : Item::of_boolean(false);
}

Item fn_ifs(Eval& e, Args& a) {
    // Conditions and results come in pairs.
    if (a.size() % 2) fail(ErrorCode::value);
    // Conditions are read in order up to the first TRUE; one that is not a truth value fails IFS
    // even if a later one would hold.
    for (size_t k = 0; k < a.size(); k += 2)
        if (boolean(e, a[k])) return pick_missing_zero(a[k + 1]);
    return Item::of_error(ErrorCode::na);
}

Item fn_switch(Eval& e, Args& a) {
    // An error in the tested value is the result at once.
    Value x = val(e, a[0]);
    if (x.kind == Value::Kind::error) return Item::of(x);
    size_t k = 1;
    // (case, result) pairs start at index 1; a single argument left after them is the default.
    for (; k + 1 < a.size(); k += 2) {
        // Cases are read in order, so an error case before the match is the result.
        Value y = val(e, a[k]);
        if (y.kind == Value::Kind::error) return Item::of(y);
        // Equality is whatever compare_values decides.
        if (compare_values(x, y) == 0) return pick_missing_zero(a[k + 1]);
    }
    // SWITCH(x, 1, "a", 2, "b", "z") leaves k at 5 after the loop, and a[5] is the default "z".
    if (k < a.size()) return pick_missing_zero(a[k]);
    return Item::of_error(ErrorCode::na);
}

Item fn_iferror(Eval& e, Args& a) {
    Value v = val(e, a[0]);
    // Only the first argument's value is tested for an error.
    if (v.kind == Value::Kind::error) return pick_missing_zero(a[1]);
    // A reference comes back as its value; other items come back as given.
    return a[0].kind == Item::reference ? Item::of(v) : pick_missing_zero(a[0]);
}

Item fn_ifna(Eval& e, Args& a) {
    Value v = val(e, a[0]);
    // Like IFERROR but only #N/A is caught; other errors pass through.
    if (v.kind == Value::Kind::error && v.error == ErrorCode::na) return pick_missing_zero(a[1]);
    return a[0].kind == Item::reference ? Item::of(v) : pick_missing_zero(a[0]);
}

// AND, OR and XOR: booleans and numbers of the arguments (texts in
// references are skipped, texts written as arguments are #VALUE!, even
// "TRUE").
template <class F>
Item logical(Eval& e, Args& a, F f) {
    // seen counts the booleans and numbers taken; with none at all the function is #VALUE!.
    int seen = 0;
    auto take = [&](const Value& v, bool direct) {
        // Errors anywhere fail at once, in argument order.
        if (v.kind == Value::Kind::error) fail(v.error);
        // A number counts as TRUE when it is not zero.
        if (v.kind == Value::Kind::number) { f(v.number != 0); ++seen; }
        else if (v.kind == Value::Kind::boolean) { f(v.boolean); ++seen; }
        else if (v.kind == Value::Kind::text && direct) fail(ErrorCode::value);
    };
    for (const Item& i : a) {
        if (i.kind == Item::value) take(i.v, true);
        else if (i.kind == Item::array) for (const Value& v : i.m->cells) take(v, false);
        else if (i.kind == Item::reference) e.for_each(i, [&](const Value& v, uint32_t, uint32_t) { take(v, false); });
    }
    if (!seen) fail(ErrorCode::value);
    // The result is built by the caller's f; this return value is not used.
    return Item();
}

Item fn_and(Eval& e, Args& a) {
    bool r = true;
    logical(e, a, [&](bool b) { r = r && b; });
    return Item::of_boolean(r);
}
Item fn_or(Eval& e, Args& a) {
    bool r = false;
    logical(e, a, [&](bool b) { r = r || b; });
    return Item::of_boolean(r);
}
Item fn_xor(Eval& e, Args& a) {
    bool r = false;
    // XOR flips on each TRUE, so it is TRUE for an odd number of TRUE values.
    logical(e, a, [&](bool b) { r = r != b; });
    return Item::of_boolean(r);
}
Item fn_not(Eval& e, Args& a) { return Item::of_boolean(!boolean(e, a[0])); }
Item fn_true(Eval&, Args&) { return Item::of_boolean(true); }
Item fn_false(Eval&, Args&) { return Item::of_boolean(false); }

// ---- information -----------------------------------------------------------

Item fn_isnumber(Eval& e, Args& a) { return Item::of_boolean(val(e, a[0]).kind == Value::Kind::number); }
Item fn_istext(Eval& e, Args& a) { return Item::of_boolean(val(e, a[0]).kind == Value::Kind::text); }
Item fn_isnontext(Eval& e, Args& a) { return Item::of_boolean(val(e, a[0]).kind != Value::Kind::text); }
// An argument left empty gives FALSE without being read.
Item fn_isblank(Eval& e, Args& a) { return Item::of_boolean(a[0].kind != Item::missing && val(e, a[0]).kind == Value::Kind::blank); }
Item fn_iserror(Eval& e, Args& a) { return Item::of_boolean(val(e, a[0]).kind == Value::Kind::error); }
Item fn_iserr(Eval& e, Args& a) {
    Value v = val(e, a[0]);
    return Item::of_boolean(v.kind == Value::Kind::error && v.error != ErrorCode::na);
}
Item fn_isna(Eval& e, Args& a) {
    Value v = val(e, a[0]);
    return Item::of_boolean(v.kind == Value::Kind::error && v.error == ErrorCode::na);
}
Item fn_islogical(Eval& e, Args& a) { return Item::of_boolean(val(e, a[0]).kind == Value::Kind::boolean); }
// Only the item's kind matters; the argument is not read.
Item fn_isref(Eval&, Args& a) { return Item::of_boolean(a[0].kind == Item::reference); }
// ISEVEN and ISODD take numbers only: a text, even "4", is #VALUE!.
double parity_number(Eval& e, const Item& i) {
    // The value is read first only to reject texts; num then converts the rest and fails on
    // errors.
    Value v = val(e, i);
    if (v.kind == Value::Kind::text) fail(ErrorCode::value);
    // Fractions are truncated, so ISEVEN(3.9) tests 3 and gives FALSE.
    return std::trunc(num(e, i));
}
Item fn_iseven(Eval& e, Args& a) { return Item::of_boolean(std::fmod(parity_number(e, a[0]), 2.0) == 0); }
Item fn_isodd(Eval& e, Args& a) { return Item::of_boolean(std::fmod(parity_number(e, a[0]), 2.0) != 0); }
Item fn_na(Eval&, Args&) { return Item::of_error(ErrorCode::na); }
Item fn_error_type(Eval& e, Args& a) {
    Value v = val(e, a[0]);
    // Non-errors and codes past 6 in ErrorCode's order give #N/A; the others are numbered from 1
    // in that order.
    if (v.kind != Value::Kind::error || int(v.error) > 6) return Item::of_error(ErrorCode::na);
    return Item::of_number(double(int(v.error) + 1));
}
Item fn_n(Eval& e, Args& a) {
    Value v = val(e, a[0]);
    if (v.kind == Value::Kind::error) return Item::of(v);
    if (v.kind == Value::Kind::number) return Item::of(v);
    // TRUE gives 1, FALSE 0; texts and blanks also give 0.
    if (v.kind == Value::Kind::boolean) return Item::of_number(v.boolean);
    return Item::of_number(0.0);
}
Item fn_t(Eval& e, Args& a) {
    Value v = val(e, a[0]);
    if (v.kind == Value::Kind::error || v.kind == Value::Kind::text) return Item::of(v);
    return Item::of_text("");
}

Item fn_row(Eval& e, Args& a) {
    // Without an argument, the formula's own row, counted from 1.
    if (a.empty() || a[0].kind == Item::missing) return Item::of_number(e.row + 1.0);
    if (a[0].kind != Item::reference) fail(ErrorCode::value);
    // Only the first area's top row counts, so ROW of a range gives its first row.
    return Item::of_number(a[0].areas[0].r1 + 1.0);
}
Item fn_column(Eval& e, Args& a) {
    if (a.empty() || a[0].kind == Item::missing) return Item::of_number(e.column + 1.0);
    if (a[0].kind != Item::reference) fail(ErrorCode::value);
    return Item::of_number(a[0].areas[0].c1 + 1.0);
}
Item fn_rows(Eval&, Args& a) {
    // A single value counts as one row; an error value is passed through.
    if (a[0].kind == Item::value) return a[0].v.kind == Value::Kind::error ? a[0] : Item::of_number(1);
    // A union of areas is #REF!.
    if (a[0].kind == Item::reference && a[0].areas.size() != 1) fail(ErrorCode::ref);
    return Item::of_number(shape(a[0]).rows);
}
Item fn_columns(Eval&, Args& a) {
    if (a[0].kind == Item::value) return a[0].v.kind == Value::Kind::error ? a[0] : Item::of_number(1);
    if (a[0].kind == Item::reference && a[0].areas.size() != 1) fail(ErrorCode::ref);
    return Item::of_number(shape(a[0]).columns);
}

// ---- look-ups --------------------------------------------------------------

// A reference or array read cell by cell at (r, c) of its first area.
struct Table {
    // The evaluator and the item are held by reference, so a Table lives only as long as the
    // arguments it reads.
    Eval& e;
    const Item& item;
    uint32_t rows = 0, columns = 0;

    Table(Eval& ev, const Item& i) : e(ev), item(i) {
        if (i.kind == Item::array) {
            rows = i.m->rows;
            columns = i.m->columns;
        } else if (i.kind == Item::reference) {
            // Only one area on one sheet can be looked up; unions and areas over several sheets
            // are #REF!.
            if (i.areas.size() != 1 || i.areas[0].sheet1 != i.areas[0].sheet2) fail(ErrorCode::ref);
            Area a = i.areas[0];
            // Rows and columns past the used range are all blank: stop there.
            uint32_t r1, c1, r2, c2;
            if (ev.book.used_range(a.sheet1, r1, c1, r2, c2)) {
                // Clipped to the used range: A1:A1000 with data down to row 50 gives rows 50 (0 to
                // 49) while full_rows stays 1000; a range starting below the used range keeps one
                // row.
                rows = a.r2 >= r2 ? (r2 >= a.r1 ? r2 - a.r1 + 1 : 1) : a.r2 - a.r1 + 1;
                columns = a.c2 >= c2 ? (c2 >= a.c1 ? c2 - a.c1 + 1 : 1) : a.c2 - a.c1 + 1;
            } else {
                // With no used range the area reads as one blank cell.
                rows = columns = 1;
            }
            // full_rows and full_columns keep the unclipped size for bounds checks such as
            // VLOOKUP's column number.
            full_rows = a.r2 - a.r1 + 1;
            full_columns = a.c2 - a.c1 + 1;
        } else {
            if (i.kind == Item::value && i.v.kind == Value::Kind::error) fail(i.v.error);
            fail(ErrorCode::value);
        }
        // Arrays are never clipped, so both sizes match.
        if (i.kind == Item::array) {
            full_rows = rows;
            full_columns = columns;
        }
        // The work charged to the evaluator is the clipped size.
        e.spend(uint64_t(rows) * columns);
    }
    uint32_t full_rows = 0, full_columns = 0;

    // For arrays r and c must be below rows and columns; for references the cell is read through
    // the evaluator at the area's offset.
    Value at(uint32_t r, uint32_t c) const {
        if (item.kind == Item::array) return item.m->at(r, c);
        const Area& a = item.areas[0];
        return e.cell(a.sheet1, a.r1 + r, a.c1 + c);
    }
    // The cell as an item: a reference where the table is one.
    Item item_at(uint32_t r, uint32_t c) const {
        if (item.kind == Item::array) return Item::of(item.m->at(r, c));
        const Area& a = item.areas[0];
        // A one-cell area lets the result stay a reference, as XLOOKUP returns it.
        Area x;
        x.sheet1 = x.sheet2 = a.sheet1;
        x.r1 = x.r2 = a.r1 + r;
        x.c1 = x.c2 = a.c1 + c;
        return Item::of_area(x);
    }
};

bool wildcard_match(const std::string& pattern, const std::string& text);

bool has_wildcards(const std::string& s) {
    // Any of *, ? or ~ makes a text a pattern, even a lone ~.
    return s.find_first_of("*?~") != std::string::npos;
}

// Position in `count` values got by `at` of the look-up value: exact (with
// wildcards for texts), or the last value not above it in ascending order
// (mode 1), or the last not below it in descending order (mode -1). -1 when
// none.
template <class At>
long find(const Value& x, uint32_t count, At at, int mode) {
    // Mode 0 scans from the start and gives the first match.
    if (mode == 0) {
        bool wild = x.kind == Value::Kind::text && has_wildcards(x.text);
        for (uint32_t k = 0; k < count; ++k) {
            Value v = at(k);
            if (wild) {
                // With wildcards only text cells are tried.
                if (v.kind == Value::Kind::text && wildcard_match(x.text, v.text)) return long(k);
            } else if (v.kind == x.kind && compare_values(v, x) == 0) {
                return long(k);
            } else if (x.kind == Value::Kind::number && v.kind == Value::Kind::number && compare_values(v, x) == 0) {
                return long(k);
            }
        }
        return -1;
    }
    // Binary search as office programs do it on sorted data, over the
    // values of the look-up value's type.
    long lo = 0, hi = long(count) - 1, found = -1;
    // found keeps the last probe that satisfied the mode; looking up 5 in {1,3,5,7}: mid 1 (3)
    // hits, mid 2 (5) hits, mid 3 (7) misses, ending at 2.
    while (lo <= hi) {
        long mid = lo + (hi - lo) / 2;
        // Skip blanks and other types towards the low end.
        long probe = mid;
        // From mid the probe walks left past cells of other kinds, never below lo.
        Value v = at(uint32_t(probe));
        while (probe > lo && (v.kind != x.kind)) v = at(uint32_t(--probe));
        // No cell of the look-up kind between lo and mid: the search moves past mid.
        if (v.kind != x.kind) {
            lo = mid + 1;
            continue;
        }
        int c = compare_values(v, x);
        // Mode 1 accepts cells not above x, mode -1 cells not below it; after a hit the search
        // goes on to the right for a later one.
        if (mode > 0 ? c <= 0 : c >= 0) {
            found = probe;
            if (c == 0 && mode > 0) {
                // The last of equal values.
                lo = mid + 1;
            } else {
                lo = mid + 1;
            }
        } else {
            // A miss moves the top below the probe rather than mid, since the cells between them
            // were of other kinds.
            hi = probe - 1;
        }
    }
    return found;
}

Value lookup_value(Eval& e, const Item& i) {
    // An error as the looked-up value fails the function with that error.
    Value x = val(e, i);
    if (x.kind == Value::Kind::error) fail(x.error);
    return x;
}

Item fn_vlookup(Eval& e, Args& a) {
    // Read order is look-up value, table, index, then the sorted flag; the first failure among
    // them decides.
    Value x = lookup_value(e, a[0]);
    Table t(e, a[1]);
    double col = std::trunc(num(e, a[2]));
    // A missing fourth argument means the sorted search.
    bool sorted = missing(a, 3) ? true : boolean(e, a[3]);
    if (col < 1) return Item::of_error(ErrorCode::value);
    // The column is checked against the full width, so one past the used range is still allowed.
    if (col > t.full_columns) return Item::of_error(ErrorCode::ref);
    // The first column is searched over the clipped rows.
    long k = find(x, t.rows, [&](uint32_t r) { return t.at(r, 0); }, sorted ? 1 : 0);
    if (k < 0) return Item::of_error(ErrorCode::na);
    // A column that exists but lies past the used range is blank.
    if (uint32_t(col - 1) >= t.columns) return Item::of(Value());
    return Item::of(t.at(uint32_t(k), uint32_t(col - 1)));
}

Item fn_hlookup(Eval& e, Args& a) {
    Value x = lookup_value(e, a[0]);
    Table t(e, a[1]);
    double row = std::trunc(num(e, a[2]));
    bool sorted = missing(a, 3) ? true : boolean(e, a[3]);
    if (row < 1) return Item::of_error(ErrorCode::value);
    if (row > t.full_rows) return Item::of_error(ErrorCode::ref);
    // The first row is searched over the clipped columns; a row past the used range reads blank
    // below.
    long k = find(x, t.columns, [&](uint32_t c) { return t.at(0, c); }, sorted ? 1 : 0);
    if (k < 0) return Item::of_error(ErrorCode::na);
    if (uint32_t(row - 1) >= t.rows) return Item::of(Value());
    return Item::of(t.at(uint32_t(row - 1), uint32_t(k)));
}

Item fn_match(Eval& e, Args& a) {
    Value x = lookup_value(e, a[0]);
    Table t(e, a[1]);
    // Only the sign of the mode counts: 0.5 acts like 1 and -3 like -1.
    double mode = missing(a, 2) ? 1.0 : num(e, a[2]);
    int m = mode > 0 ? 1 : mode < 0 ? -1 : 0;
    // Only one row or one column can be searched, judged on the clipped size.
    if (t.rows > 1 && t.columns > 1) return Item::of_error(ErrorCode::na);
    // A one-column table of more than one row is searched down; anything else along its first row.
    bool vertical = t.full_columns == 1 && t.full_rows > 1;
    uint32_t count = vertical ? t.rows : t.columns;
    long k = find(x, count, [&](uint32_t p) { return vertical ? t.at(p, 0) : t.at(0, p); }, m);
    if (k < 0) return Item::of_error(ErrorCode::na);
    // Positions count from 1.
    return Item::of_number(double(k + 1));
}

Item fn_xlookup(Eval& e, Args& a) {
    Value x = lookup_value(e, a[0]);
    Table look(e, a[1]);
    Table back(e, a[2]);
    // Match mode defaults to 0 (exact) and search mode to 1 (first to last); both are read after
    // the two tables.
    double match_mode = num_or(e, a, 4, 0.0), search_mode = num_or(e, a, 5, 1.0);
    // The look-up range must be one row or one column.
    if (look.full_rows > 1 && look.full_columns > 1) return Item::of_error(ErrorCode::value);
    bool vertical = look.full_columns == 1;
    uint32_t count = vertical ? look.rows : look.columns;
    // The return range must have the look-up range's length along the search direction.
    if (vertical ? back.full_rows != look.full_rows : back.full_columns != look.full_columns)
        return Item::of_error(ErrorCode::value);
    auto at = [&](uint32_t p) { return vertical ? look.at(p, 0) : look.at(0, p); };
    long found = -1;
    bool reverse = search_mode < 0;
    // For match modes -1 and 1 the number closest to x on that side wins; gaps are 0 for
    // non-numbers, so the first such text found is kept.
    double best_gap = INFINITY;
    for (uint32_t q = 0; q < count; ++q) {
        uint32_t p = reverse ? count - 1 - q : q;
        Value v = at(p);
        // Mode 2 with a text look-up value uses wildcard matching only.
        if (match_mode == 2 && x.kind == Value::Kind::text) {
            if (v.kind == Value::Kind::text && wildcard_match(x.text, v.text)) { found = p; break; }
            continue;
        }
        // c is 2 when the kinds differ, which never matches.
        int c = v.kind == x.kind || (x.kind == Value::Kind::number && v.kind == Value::Kind::number) ? compare_values(v, x) : 2;
        // An exact match ends the search in every mode.
        if (c == 0) { found = p; break; }
        if (c == 2 || match_mode == 0 || match_mode == 2) continue;
        // Next smaller (-1) or next larger (1): the closest on that side.
        if ((match_mode < 0 && c < 0) || (match_mode > 0 && c > 0)) {
            double gap = v.kind == Value::Kind::number ? std::fabs(v.number - x.number) : 0.0;
            if (found < 0 || gap < best_gap) {
                found = p;
                best_gap = gap;
            }
        }
    }
    if (found < 0) {
        // The not-found argument is returned as given; an empty one counts as absent and gives
        // #N/A.
        if (!missing(a, 3)) return a[3];
        return Item::of_error(ErrorCode::na);
    }
    if (vertical) {
        // A one-column return range gives a single cell; a wider one gives the whole matching row
        // of the reference.
        if (back.full_columns == 1) return back.item_at(uint32_t(found), 0);
        // Returning a whole row or column needs the return range to be a reference.
        if (a[2].kind != Item::reference) fail(ErrorCode::value);
        Area r = a[2].areas[0];
        r.r1 = r.r2 = r.r1 + uint32_t(found);
        return Item::of_area(r);
    }
    if (back.full_rows == 1) return back.item_at(0, uint32_t(found));
    if (a[2].kind != Item::reference) fail(ErrorCode::value);
    Area r = a[2].areas[0];
    r.c1 = r.c2 = r.c1 + uint32_t(found);
    return Item::of_area(r);
}

Item fn_index(Eval& e, Args& a) {
    const Item& src = a[0];
    if (src.kind == Item::value) {
        // An error value as source is the result.
        if (src.v.kind == Value::Kind::error) return src;
    }
    double r = num_or(e, a, 1, 0.0), c = num_or(e, a, 2, 0.0);
    double area = num_or(e, a, 3, 1.0);
    // A zero row or column means the whole column or row; area numbers start at 1.
    if (r < 0 || c < 0 || area < 1) return Item::of_error(ErrorCode::value);
    // Fractions are dropped by the conversion.
    uint32_t ri = uint32_t(r), ci = uint32_t(c);
    if (src.kind == Item::reference) {
        // The area number picks one area of a union.
        if (size_t(area) > src.areas.size()) return Item::of_error(ErrorCode::ref);
        Area x = src.areas[size_t(area) - 1];
        uint32_t rows = x.r2 - x.r1 + 1, cols = x.c2 - x.c1 + 1;
        // One row or column: a single index counts along it.
        if (missing(a, 2) && rows == 1 && cols > 1) {
            ci = ri;
            ri = 0;
        }
        if (ri > rows || ci > cols) return Item::of_error(ErrorCode::ref);
        // A zero index keeps the whole span on that side.
        if (ri) x.r1 = x.r2 = x.r1 + ri - 1;
        if (ci) x.c1 = x.c2 = x.c1 + ci - 1;
        return Item::of_area(x);
    }
    auto m = e.matrix(src);
    // For a one-row array a lone index counts across the row.
    if (missing(a, 2) && m->rows == 1) {
        ci = ri;
        ri = 0;
        if (ci == 0) ci = 0;
    }
    if (ri > m->rows || ci > m->columns) return Item::of_error(ErrorCode::ref);
    // Both indexes give one cell; only one gives a copied row or column; neither gives the whole
    // array.
    if (ri && ci) return Item::of(m->at(ri - 1, ci - 1));
    Matrix out;
    if (ri) {
        out.rows = 1;
        out.columns = m->columns;
        for (uint32_t k = 0; k < m->columns; ++k) out.cells.push_back(m->at(ri - 1, k));
    } else if (ci) {
        out.rows = m->rows;
        out.columns = 1;
        for (uint32_t k = 0; k < m->rows; ++k) out.cells.push_back(m->at(k, ci - 1));
    } else {
        return Item::of_matrix(*m);
    }
    return Item::of_matrix(std::move(out));
}

Item fn_choose(Eval& e, Args& a) {
    // CHOOSE(2, "a", "b") picks a[2], "b"; 0 or past the last choice is #VALUE!.
    double k = std::trunc(num(e, a[0]));
    if (k < 1 || k >= double(a.size())) return Item::of_error(ErrorCode::value);
    return pick_missing_zero(a[size_t(k)]);
}

// Reduces any argument to one value through the evaluator.
Item fn_single(Eval& e, Args& a) { return Item::of(val(e, a[0])); }

// ---- text ------------------------------------------------------------------

// Characters of UTF-8 text as office programs count them (UTF-16 units:
// characters beyond the basic plane count twice).
std::vector<std::string> characters(const std::string& s) {
    // Each character's byte length comes from its lead byte; a continuation or invalid byte counts
    // as one character of its own, so the split always moves on.
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string join(const std::vector<std::string>& cs, size_t from, size_t count) {
    std::string out;
    // Stops at the end of the list, so a count past it takes only what is there.
    for (size_t k = from; k < cs.size() && k < from + count; ++k) out += cs[k];
    return out;
}

Item fn_concatenate(Eval& e, Args& a) {
    std::string out;
    for (const Item& i : a) {
        // Arguments are converted in turn, the length checked against kMaxText bytes after each
        // one.
        out += text(e, i);
        if (out.size() > kMaxText) return Item::of_error(ErrorCode::value);
    }
    return Item::of_text(std::move(out));
}

// Every value of the arguments, ranges and arrays expanded in row order.
template <class F>
void each_value(Eval& e, const Args& a, size_t from, F f) {
    // from skips leading arguments, such as TEXTJOIN's delimiter and flag.
    for (size_t k = from; k < a.size(); ++k) {
        const Item& i = a[k];
        if (i.kind == Item::array) {
            for (const Value& v : i.m->cells) f(v);
        } else if (i.kind == Item::reference) {
            e.for_each(i, [&](const Value& v, uint32_t, uint32_t) { f(v); });
        } else {
            // Plain values and empty arguments go through val.
            f(val(e, i));
        }
    }
}

Item fn_concat(Eval& e, Args& a) {
    std::string out;
    // Unlike CONCATENATE, ranges and arrays are joined cell by cell.
    each_value(e, a, 0, [&](const Value& v) {
        if (v.kind == Value::Kind::error) fail(v.error);
        out += to_text(v);
        if (out.size() > kMaxText) fail(ErrorCode::value);
    });
    return Item::of_text(std::move(out));
}

Item fn_textjoin(Eval& e, Args& a) {
    std::string delimiter = text(e, a[0]);
    // skip_empty drops every value whose to_text is empty.
    bool skip_empty = boolean(e, a[1]);
    std::string out;
    bool first = true;
    each_value(e, a, 2, [&](const Value& v) {
        if (v.kind == Value::Kind::error) fail(v.error);
        std::string s = to_text(v);
        if (skip_empty && s.empty()) return;
        // The delimiter goes only between kept values, never before the first.
        if (!first) out += delimiter;
        out += s;
        first = false;
        if (out.size() > kMaxText) fail(ErrorCode::value);
    });
    return Item::of_text(std::move(out));
}

double count_arg(Eval& e, const Args& a, size_t k, double fallback) {
    // Counts are truncated toward zero; a negative count fails with #VALUE!.
    double n = std::trunc(num_or(e, a, k, fallback));
    if (n < 0) fail(ErrorCode::value);
    return n;
}

Item fn_left(Eval& e, Args& a) {
    std::string s = text(e, a[0]);
    double n = count_arg(e, a, 1, 1);
    auto cs = characters(s);
    // One character by default; a count past the length takes all.
    return Item::of_text(join(cs, 0, size_t(std::min(n, double(cs.size())))));
}
Item fn_right(Eval& e, Args& a) {
    std::string s = text(e, a[0]);
    double n = count_arg(e, a, 1, 1);
    auto cs = characters(s);
    // RIGHT("abcde", 2) joins from index 3: "de".
    size_t take = size_t(std::min(n, double(cs.size())));
    return Item::of_text(join(cs, cs.size() - take, take));
}
Item fn_mid(Eval& e, Args& a) {
    std::string s = text(e, a[0]);
    double start = std::trunc(num(e, a[1]));
    double n = std::trunc(num(e, a[2]));
    // start counts from 1.
    if (start < 1 || n < 0) return Item::of_error(ErrorCode::value);
    auto cs = characters(s);
    // A start past the end gives an empty text: MID("abc", 4, 1) is "".
    if (start > double(cs.size())) return Item::of_text("");
    // join stops at the end: MID("abcde", 4, 9) gives "de".
    return Item::of_text(join(cs, size_t(start - 1), size_t(std::min(n, double(cs.size())))));
}
Item fn_len(Eval& e, Args& a) {
    std::string s = text(e, a[0]);
    double n = 0;
    // Four-byte characters count twice, all others once.
    for (const std::string& c : characters(s)) n += c.size() == 4 ? 2 : 1;
    return Item::of_number(n);
}
Item fn_upper(Eval& e, Args& a) { return Item::of_text(upper_ascii(text(e, a[0]))); }
Item fn_lower(Eval& e, Args& a) {
    std::string s = text(e, a[0]);
    // Only ASCII letters are lowered; every other byte is left as it is.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return Item::of_text(s);
}
Item fn_proper(Eval& e, Args& a) {
    std::string s = text(e, a[0]);
    bool after_letter = false;
    for (char& c : s) {
        // A letter after a letter is lowered, any other letter raised: "hELLO wORLD" becomes
        // "Hello World".
        bool letter = std::isalpha((unsigned char)c);
        if (letter) c = after_letter ? char(std::tolower((unsigned char)c)) : char(std::toupper((unsigned char)c));
        after_letter = letter;
    }
    return Item::of_text(s);
}
Item fn_trim(Eval& e, Args& a) {
    std::string s = text(e, a[0]), out;
    for (char c : s) {
        // Leading spaces and repeats are dropped, then one trailing space is removed: "  a   b "
        // becomes "a b"; only the space character counts.
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return Item::of_text(out);
}
Item fn_substitute(Eval& e, Args& a) {
    std::string s = text(e, a[0]), from = text(e, a[1]), to = text(e, a[2]);
    // Without a fourth argument every occurrence is replaced, with one only the n-th:
    // SUBSTITUTE("aaa", "a", "b", 2) is "aba".
    double which = missing(a, 3) ? 0 : std::trunc(num(e, a[3]));
    if (!missing(a, 3) && which < 1) return Item::of_error(ErrorCode::value);
    // An empty search text leaves the text unchanged.
    if (from.empty()) return Item::of_text(s);
    std::string out;
    size_t pos = 0;
    double n = 0;
    for (;;) {
        // The search resumes after each occurrence, so occurrences never overlap: "aa" is found
        // once in "aaa".
        size_t hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        ++n;
        out += s.substr(pos, hit - pos);
        out += (which == 0 || n == which) ? to : from;
        pos = hit + from.size();
        // The length is checked after each replacement.
        if (out.size() > kMaxText) return Item::of_error(ErrorCode::value);
    }
    out += s.substr(pos);
    return Item::of_text(std::move(out));
}

// Byte offset of character `k` (0-based) in `s`.
size_t byte_of(const std::vector<std::string>& cs, size_t k) {
    // Positions past the end stop at the text's byte length.
    size_t b = 0;
    for (size_t i = 0; i < k && i < cs.size(); ++i) b += cs[i].size();
    return b;
}

size_t character_of(const std::string& s, size_t byte) {
    size_t k = 0;
    // Characters are counted by lead bytes up to the byte offset.
    for (size_t i = 0; i < byte; ++k) {
        unsigned char c = (unsigned char)s[i];
        i += c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    }
    return k;
}

Item fn_find(Eval& e, Args& a) {
    std::string needle = text(e, a[0]), hay = text(e, a[1]);
    double start = std::trunc(num_or(e, a, 2, 1));
    auto cs = characters(hay);
    // A start one past the last character is allowed; there only an empty needle is found, e.g.
    // FIND("", "abc", 4) gives 4.
    if (start < 1 || start > double(cs.size()) + 1) return Item::of_error(ErrorCode::value);
    // The byte search is case sensitive with no wildcards; the hit is turned back into a character
    // position counted from 1.
    size_t hit = hay.find(needle, byte_of(cs, size_t(start - 1)));
    if (hit == std::string::npos) return Item::of_error(ErrorCode::value);
    return Item::of_number(double(character_of(hay, hit) + 1));
}

Item fn_search(Eval& e, Args& a) {
    std::string needle = text(e, a[0]), hay = text(e, a[1]);
    double start = std::trunc(num_or(e, a, 2, 1));
    auto cs = characters(hay);
    if (start < 1 || start > double(cs.size()) + 1) return Item::of_error(ErrorCode::value);
    // Wildcards: the pattern must match a prefix of the text from some
    // position on, found with a trailing "*".
    for (size_t k = size_t(start - 1); k <= cs.size(); ++k) {
        std::string rest = join(cs, k, cs.size());
        // SEARCH("b?", "abcd") fails on "abcd", then matches "bcd" with "b?*", giving 2.
        if (wildcard_match(needle + "*", rest)) return Item::of_number(double(k + 1));
    }
    return Item::of_error(ErrorCode::value);
}

Item fn_rept(Eval& e, Args& a) {
    std::string s = text(e, a[0]);
    double n = std::trunc(num(e, a[1]));
    if (n < 0) return Item::of_error(ErrorCode::value);
    if (s.empty() || n == 0) return Item::of_text("");
    // The final size is checked before building, so REPT never grows past kMaxText.
    if (double(s.size()) * n > double(kMaxText)) return Item::of_error(ErrorCode::value);
    std::string out;
    for (double k = 0; k < n; ++k) out += s;
    return Item::of_text(std::move(out));
}

// Texts compare byte for byte, so case matters.
Item fn_exact(Eval& e, Args& a) { return Item::of_boolean(text(e, a[0]) == text(e, a[1])); }

Item fn_value(Eval& e, Args& a) {
    Value v = val(e, a[0]);
    if (v.kind == Value::Kind::error) return Item::of(v);
    if (v.kind == Value::Kind::number) return Item::of(v);
    // A blank gives 0 and a boolean #VALUE!; a text must parse with text_number.
    if (v.kind == Value::Kind::blank) return Item::of_number(0.0);
    if (v.kind == Value::Kind::boolean) return Item::of_error(ErrorCode::value);
    double d;
    if (!text_number(v.text, d)) return Item::of_error(ErrorCode::value);
    return Item::of_number(d);
}

Item fn_char(Eval& e, Args& a) {
    double n = std::trunc(num(e, a[0]));
    // Codes 1..255 after truncation; codes from 0x80 on are written as their two-byte UTF-8 form.
    if (n < 1 || n > 255) return Item::of_error(ErrorCode::value);
    unsigned c = unsigned(n);
    std::string s;
    if (c < 0x80) s += char(c);
    else {
        s += char(0xc0 | (c >> 6));
        s += char(0x80 | (c & 0x3f));
    }
    return Item::of_text(s);
}

Item fn_code(Eval& e, Args& a) {
    std::string s = text(e, a[0]);
    if (s.empty()) return Item::of_error(ErrorCode::value);
    unsigned char c = (unsigned char)s[0];
    // An ASCII first byte gives its code and a two-byte UTF-8 lead its decoded code point;
    // anything else gives 63.
    if (c < 0x80) return Item::of_number(c);
    if ((c & 0xe0) == 0xc0 && s.size() > 1) return Item::of_number(((c & 0x1f) << 6) | ((unsigned char)s[1] & 0x3f));
    return Item::of_number(63);
}

Item fn_text(Eval& e, Args& a) {
    Value v = val(e, a[0]);
    if (v.kind == Value::Kind::error) return Item::of(v);
    // The format is read after the value's error check, so an error in the value wins over one in
    // the format.
    std::string format = text(e, a[1]);
    double d;
    // Booleans and non-numeric texts come back as their own text unformatted; numeric texts are
    // formatted as numbers.
    if (v.kind == Value::Kind::boolean || (v.kind == Value::Kind::text && !text_number(v.text, d)))
        return Item::of_text(to_text(v));
    ErrorCode err;
    if (!to_number(v, d, err)) return Item::of_error(err);
    return Item::of_text(format_number(d, format));
}

// ---- the table --------------------------------------------------------------

constexpr int kMany = 255;

// Each entry holds the name, the fewest and most arguments, the function, a flag that only
// SUMPRODUCT sets, and a name for the entries that have no function; positions here are what
// find_function gives.
const FunctionInfo kFunctions[] = {
    {"SUM", 1, kMany, fn_sum, false, nullptr},
    {"PRODUCT", 1, kMany, fn_product, false, nullptr},
    {"SUMSQ", 1, kMany, fn_sumsq, false, nullptr},
    {"SUMPRODUCT", 1, kMany, fn_sumproduct, true, nullptr},
    {"SUMIF", 2, 3, fn_sumif, false, nullptr},
    {"SUMIFS", 3, kMany, fn_sumifs, false, nullptr},
    {"COUNT", 1, kMany, fn_count, false, nullptr},
    {"COUNTA", 1, kMany, fn_counta, false, nullptr},
    {"COUNTBLANK", 1, 1, fn_countblank, false, nullptr},
    {"COUNTIF", 2, 2, fn_countif, false, nullptr},
    {"COUNTIFS", 2, kMany, fn_countifs, false, nullptr},
    {"AVERAGE", 1, kMany, fn_average, false, nullptr},
    {"AVERAGEIF", 2, 3, fn_averageif, false, nullptr},
    {"AVERAGEIFS", 3, kMany, fn_averageifs, false, nullptr},
    {"MAXIFS", 3, kMany, fn_maxifs, false, nullptr},
    {"MINIFS", 3, kMany, fn_minifs, false, nullptr},
    {"MIN", 1, kMany, fn_min, false, nullptr},
    {"MAX", 1, kMany, fn_max, false, nullptr},
    {"MEDIAN", 1, kMany, fn_median, false, nullptr},
    {"LARGE", 2, 2, fn_large, false, nullptr},
    {"SMALL", 2, 2, fn_small, false, nullptr},
    {"ROUND", 2, 2, fn_round, false, nullptr},
    {"ROUNDUP", 2, 2, fn_roundup, false, nullptr},
    {"ROUNDDOWN", 2, 2, fn_rounddown, false, nullptr},
    {"MROUND", 2, 2, fn_mround, false, nullptr},
    {"INT", 1, 1, fn_int, false, nullptr},
    {"TRUNC", 1, 2, fn_trunc, false, nullptr},
    {"ABS", 1, 1, fn_abs, false, nullptr},
    {"SIGN", 1, 1, fn_sign, false, nullptr},
    {"SQRT", 1, 1, fn_sqrt, false, nullptr},
    {"POWER", 2, 2, fn_power, false, nullptr},
    {"EXP", 1, 1, fn_exp, false, nullptr},
    {"LN", 1, 1, fn_ln, false, nullptr},
    {"LOG", 1, 2, fn_log, false, nullptr},
    {"LOG10", 1, 1, fn_log10, false, nullptr},
    {"MOD", 2, 2, fn_mod, false, nullptr},
    {"QUOTIENT", 2, 2, fn_quotient, false, nullptr},
    {"PI", 0, 0, fn_pi, false, nullptr},
    {"SIN", 1, 1, trigonometric<std::sin>, false, nullptr},
    {"COS", 1, 1, trigonometric<std::cos>, false, nullptr},
    {"TAN", 1, 1, trigonometric<std::tan>, false, nullptr},
    {"ASIN", 1, 1, fn_asin, false, nullptr},
    {"ACOS", 1, 1, fn_acos, false, nullptr},
    {"ATAN", 1, 1, unary_math<std::atan>, false, nullptr},
    {"ATAN2", 2, 2, fn_atan2, false, nullptr},
    {"DEGREES", 1, 1, fn_degrees, false, nullptr},
    {"RADIANS", 1, 1, fn_radians, false, nullptr},
    {"CEILING", 1, 2, fn_ceiling, false, nullptr},
    {"FLOOR", 1, 2, fn_floor, false, nullptr},
    {"EVEN", 1, 1, fn_even, false, nullptr},
    {"ODD", 1, 1, fn_odd, false, nullptr},
    {"FACT", 1, 1, fn_fact, false, nullptr},
    {"IF", 1, 3, fn_if, false, nullptr},
    {"IFS", 2, kMany, fn_ifs, false, nullptr},
    {"SWITCH", 3, kMany, fn_switch, false, nullptr},
    {"IFERROR", 2, 2, fn_iferror, false, nullptr},
    {"IFNA", 2, 2, fn_ifna, false, nullptr},
    {"AND", 1, kMany, fn_and, false, nullptr},
    {"OR", 1, kMany, fn_or, false, nullptr},
    {"XOR", 1, kMany, fn_xor, false, nullptr},
    {"NOT", 1, 1, fn_not, false, nullptr},
    {"TRUE", 0, 0, fn_true, false, nullptr},
    {"FALSE", 0, 0, fn_false, false, nullptr},
    {"CHOOSE", 2, kMany, fn_choose, false, nullptr},
    {"INDEX", 1, 4, fn_index, false, nullptr},
    {"MATCH", 2, 3, fn_match, false, nullptr},
    {"VLOOKUP", 3, 4, fn_vlookup, false, nullptr},
    {"HLOOKUP", 3, 4, fn_hlookup, false, nullptr},
    {"XLOOKUP", 3, 6, fn_xlookup, false, nullptr},
    {"SINGLE", 1, 1, fn_single, false, nullptr},
    {"CONCATENATE", 1, kMany, fn_concatenate, false, nullptr},
    {"CONCAT", 1, kMany, fn_concat, false, nullptr},
    {"TEXTJOIN", 3, kMany, fn_textjoin, false, nullptr},
    {"LEFT", 1, 2, fn_left, false, nullptr},
    {"RIGHT", 1, 2, fn_right, false, nullptr},
    {"MID", 3, 3, fn_mid, false, nullptr},
    {"LEN", 1, 1, fn_len, false, nullptr},
    {"UPPER", 1, 1, fn_upper, false, nullptr},
    {"LOWER", 1, 1, fn_lower, false, nullptr},
    {"PROPER", 1, 1, fn_proper, false, nullptr},
    {"TRIM", 1, 1, fn_trim, false, nullptr},
    {"SUBSTITUTE", 3, 4, fn_substitute, false, nullptr},
    {"FIND", 2, 3, fn_find, false, nullptr},
    {"SEARCH", 2, 3, fn_search, false, nullptr},
    {"REPT", 2, 2, fn_rept, false, nullptr},
    {"EXACT", 2, 2, fn_exact, false, nullptr},
    {"VALUE", 1, 1, fn_value, false, nullptr},
    {"TEXT", 2, 2, fn_text, false, nullptr},
    {"CHAR", 1, 1, fn_char, false, nullptr},
    {"CODE", 1, 1, fn_code, false, nullptr},
    {"N", 1, 1, fn_n, false, nullptr},
    {"T", 1, 1, fn_t, false, nullptr},
    {"ISNUMBER", 1, 1, fn_isnumber, false, nullptr},
    {"ISTEXT", 1, 1, fn_istext, false, nullptr},
    {"ISNONTEXT", 1, 1, fn_isnontext, false, nullptr},
    {"ISBLANK", 1, 1, fn_isblank, false, nullptr},
    {"ISERROR", 1, 1, fn_iserror, false, nullptr},
    {"ISERR", 1, 1, fn_iserr, false, nullptr},
    {"ISNA", 1, 1, fn_isna, false, nullptr},
    {"ISLOGICAL", 1, 1, fn_islogical, false, nullptr},
    {"ISREF", 1, 1, fn_isref, false, nullptr},
    {"ISEVEN", 1, 1, fn_iseven, false, nullptr},
    {"ISODD", 1, 1, fn_isodd, false, nullptr},
    {"NA", 0, 0, fn_na, false, nullptr},
    {"ERROR.TYPE", 1, 1, fn_error_type, false, nullptr},
    {"ROW", 0, 1, fn_row, false, nullptr},
    {"COLUMN", 0, 1, fn_column, false, nullptr},
    {"ROWS", 1, 1, fn_rows, false, nullptr},
    {"COLUMNS", 1, 1, fn_columns, false, nullptr},
    // Volatile or reading what a formula's text does not show.
    {"NOW", 0, kMany, nullptr, false, "NOW"},
    {"TODAY", 0, kMany, nullptr, false, "TODAY"},
    {"RAND", 0, kMany, nullptr, false, "RAND"},
    {"RANDBETWEEN", 0, kMany, nullptr, false, "RANDBETWEEN"},
    {"RANDARRAY", 0, kMany, nullptr, false, "RANDARRAY"},
    {"INDIRECT", 0, kMany, nullptr, false, "INDIRECT"},
    {"OFFSET", 0, kMany, nullptr, false, "OFFSET"},
    {"CELL", 0, kMany, nullptr, false, "CELL"},
    {"INFO", 0, kMany, nullptr, false, "INFO"},
};

}  // namespace

// index must be a position returned by find_function.
const FunctionInfo& function_info(int index) { return kFunctions[index]; }

int find_function(const std::string& name) {
    // Built once on first use, mapping names to positions; lookup is by exact name, so case must
    // match the table.
    static const std::unordered_map<std::string, int> index = [] {
        std::unordered_map<std::string, int> m;
        for (int k = 0; k < int(sizeof kFunctions / sizeof kFunctions[0]); ++k) m[kFunctions[k].name] = k;
        return m;
    }();
    auto found = index.find(name);
    // -1 for names not in the table.
    return found == index.end() ? -1 : found->second;
}

Item call_function(int index, Eval& e, std::vector<Item>& args) {
    try {
        // A Fail thrown anywhere inside the function, helpers included, becomes its error result
        // here; other exceptions pass through. Entries without a function must not be called
        // through here.
        return kFunctions[index].fn(e, args);
    } catch (const Fail& f) {
        return Item::of_error(f.code);
    }
}

// ---- criteria and wildcards --------------------------------------------------

namespace {

bool wildcard_match(const std::string& pattern, const std::string& text) {
    // Iterative matching with one backtrack point for '*'.
    auto ps = characters(pattern), ts = characters(text);
    // Each pattern character becomes a literal, a one-character wildcard or a run wildcard; ~
    // before *, ? or ~ makes that character literal.
    std::vector<std::pair<std::string, int>> p;  // 0 literal, 1 '?', 2 '*'
    for (size_t i = 0; i < ps.size(); ++i) {
        if (ps[i] == "~" && i + 1 < ps.size() && (ps[i + 1] == "*" || ps[i + 1] == "?" || ps[i + 1] == "~")) {
            p.push_back({ps[++i], 0});
        } else if (ps[i] == "*") {
            p.push_back({"", 2});
        } else if (ps[i] == "?") {
            p.push_back({"", 1});
        } else {
            p.push_back({ps[i], 0});
        }
    }
    // star remembers the last * and mark the text position it was tried at; a mismatch retries
    // with the star taking one more character: "a*c" on "abc" fails 'c' against 'b', then matches
    // with the star taking "b".
    size_t i = 0, j = 0, star = std::string::npos, mark = 0;
    while (j < ts.size()) {
        // Literals compare one character at a time through compare_text.
        if (i < p.size() && (p[i].second == 1 || (p[i].second == 0 && compare_text(p[i].first, ts[j]) == 0))) {
            ++i;
            ++j;
        } else if (i < p.size() && p[i].second == 2) {
            star = i++;
            mark = j;
        } else if (star != std::string::npos) {
            i = star + 1;
            j = ++mark;
        } else {
            return false;
        }
    }
    while (i < p.size() && p[i].second == 2) ++i;
    // Once the text is used up, only trailing stars may remain: "a*" matches "a" but "a?" does
    // not.
    return i == p.size();
}

}  // namespace

Criterion::Criterion(const Value& v) {
    // A non-text criterion matches by equality with its own value, a blank criterion acting as the
    // number 0.
    if (v.kind != Value::Kind::text) {
        operand_ = v.kind == Value::Kind::blank ? Value::of_number(0.0) : v;
        number_ = operand_.kind == Value::Kind::number;
        n_ = operand_.number;
        return;
    }
    std::string s = v.text;
    size_t skip = 0;
    // Two-character operators are tested first, so "<=5" is not read as "<" followed by "=5".
    if (s.compare(0, 2, "<=") == 0) { op_ = le; skip = 2; }
    else if (s.compare(0, 2, ">=") == 0) { op_ = ge; skip = 2; }
    else if (s.compare(0, 2, "<>") == 0) { op_ = ne; skip = 2; }
    else if (s.compare(0, 1, "=") == 0) { op_ = eq; skip = 1; }
    else if (s.compare(0, 1, "<") == 0) { op_ = lt; skip = 1; }
    else if (s.compare(0, 1, ">") == 0) { op_ = gt; skip = 1; }
    // The rest after the operator is the operand, kept in text_ too for matching numeric texts by
    // spelling.
    s = s.substr(skip);
    text_ = s;
    double d;
    std::string u = upper_ascii(s);
    ErrorCode e;
    // A numeric rest becomes a number, TRUE or FALSE in any case a boolean, a # text naming an
    // error that error; anything else stays text, with wildcards only for = and <>.
    if (!s.empty() && text_number(s, d)) {
        number_ = true;
        n_ = d;
        operand_ = Value::of_number(d);
    } else if (u == "TRUE" || u == "FALSE") {
        operand_ = Value::of_boolean(u == "TRUE");
    } else if (!s.empty() && s[0] == '#' && error_from_text(u, e)) {
        operand_ = Value::of_error(e);
    } else {
        operand_ = Value::of_text(s);
        wildcard_ = (op_ == eq || op_ == ne) && has_wildcards(s);
    }
}

bool Criterion::matches(const Value& cell) const {
    const Value& x = operand_;
    // An empty operand comes from "", "=", "<>" and the like; with <, >, <= or >= it matches
    // nothing.
    if (x.kind == Value::Kind::text && x.text.empty()) {
        // "" and "=" match empty cells (and empty texts), "<>" non-empty ones.
        bool empty = cell.kind == Value::Kind::blank || (cell.kind == Value::Kind::text && cell.text.empty());
        if (op_ == eq) return empty;
        if (op_ == ne) return !empty;
        return false;
    }
    // Otherwise a blank cell matches only <>.
    if (cell.kind == Value::Kind::blank) return op_ == ne;
    int c;
    if (number_) {
        double d;
        // A number cell compares by value; a text cell under = or <> matches only when spelled as
        // the operand; any other cell matches only <>.
        if (cell.kind == Value::Kind::number) d = cell.number;
        else if (cell.kind == Value::Kind::text && (op_ == eq || op_ == ne))
            // A text cell matches a number only written the same way.
            return (compare_text(cell.text, text_) == 0) == (op_ == eq);
        else return op_ == ne;
        // Numbers within approx_equal count as equal before ordering.
        c = approx_equal(d, n_) ? 0 : d < n_ ? -1 : 1;
    } else if (x.kind == Value::Kind::text) {
        // A text criterion matches only text cells, compared through compare_text.
        if (cell.kind != Value::Kind::text) return op_ == ne;
        if (wildcard_) {
            bool m = wildcard_match(x.text, cell.text);
            return op_ == eq ? m : !m;
        }
        c = compare_text(cell.text, x.text);
    } else {
        // Booleans and errors only match cells of their own kind.
        if (cell.kind != x.kind) return op_ == ne;
        c = compare_values(cell, x);
    }
    switch (op_) {
        case eq: return c == 0;
        case ne: return c != 0;
        case lt: return c < 0;
        case gt: return c > 0;
        case le: return c <= 0;
        default: return c >= 0;
    }
}

}  // namespace tp::calc
