// Formulas filled down a column share one program: whatever a formula reads
// and gives through the shared program, it reads and gives read on its own.
// Also the number text of a computed result.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "package/calc/fill.hpp"
#include "package/calc/recalc.hpp"
#include "package/recompute.hpp"
#include "unit.hpp"

using namespace tp::calc;

namespace {

// "{+k}" and "{-k}" stand for the 1-based row k rows from the formula's own.
std::string at_row(const std::string& pattern, uint32_t row) {
    // Each brace is replaced by the 1-based row plus the signed offset that atoll reads up to the
    // '}'. For example, "SUM({-1}:$5)" at row index 3 becomes "SUM(3:$5)", and "A{+0}*0.95"
    // becomes "A4*0.95".
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
            out += pattern[i];
            continue;
        }
        const size_t close = pattern.find('}', i);
        out += std::to_string(int64_t(row) + 1 + std::atoll(pattern.c_str() + i + 1));
        i = close;
    }
    return out;
}

// Folds kind, number (to 17 digits), text, boolean and error into one string, so two outcomes
// compare with a single CHECK_EQ and print readably on failure.
std::string shown(const Outcome& o) {
    if (!o.computed) return "not computed: " + o.reason;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%d %.17g ", int(o.value.kind), o.value.number);
    return buffer + o.value.text + (o.value.boolean ? " true" : "") + " " + error_text(o.value.error);
}

// Lists the areas in order, so two lists are equal only if they match area by area.
std::string shown(const std::vector<Area>& areas) {
    std::string out;
    for (const Area& a : areas)
        out += std::to_string(a.sheet1) + ":" + std::to_string(a.sheet2) + " " + std::to_string(a.r1) + "," +
               std::to_string(a.c1) + "-" + std::to_string(a.r2) + "," + std::to_string(a.c2) + "; ";
    return out;
}

// The book is built once and shared. Column A of S holds r*1.5-7, that is -7, -5.5, -4 and so on,
// for 40 rows. Column B holds numbers except on every third row, which holds text "t0", "t3" and
// so on. S1 and My Sheet stay empty, and the workbook-wide name Here points at S!$A1.
Model& filled_book() {
    static Model m = [] {
        Model b;
        const int s = b.add_sheet("S");
        b.add_sheet("S1");
        b.add_sheet("My Sheet");
        for (uint32_t r = 0; r < 40; ++r) {
            b.set_value(s, r, 0, Value::of_number(r * 1.5 - 7));
            b.set_value(s, r, 1, r % 3 ? Value::of_number(r) : Value::of_text("t" + std::to_string(r)));
        }
        b.add_name({"Here", -1, "S!$A1"});
        return b;
    }();
    return m;
}

}  // namespace

TEST(calc_fill_shared_programs_read_as_their_own_text) {
    // Shapes a column of formulas takes, and texts whose digits are no rows.
    const std::vector<std::string> patterns = {
        "A{+0}*0.95", "ROUND(A{+0}*1.05,3)", "SUM(A{-1}:A{+1})", "$A{+0}+A$3", "SUM({+0}:{+1})", "SUM({-1}:$5)",
        "S!A{+0}+'My Sheet'!B{+0}", "S1!A{+0}", "S1:S1!A{+0}", "LOG10(A{+0}+20)", "\"A{+0}\"&B{+0}",
        "A0{+0}", "A{+0}E1", "Here*2", "IF(A{+0}>0,B{+1},\"x{+0}\")", "A{+0}:A{+1} A{+1}", "XFD{+0}+XFE{+0}",
        "SUM(A:A)-A{+0}", "{+0}+A{+0}", "VLOOKUP(A{+0},{1,2;3,4},2)", "Table1[[#This Row],[A{+0}]]",
        "b{+0}*2", "A{+0}#", "''&A{+0}", "SUM({+0}:{+0})+1E{+0}",
    };
    const Model& book = filled_book();
    size_t shared = 0;
    // This cache takes a caller-given number for each key. Equal keys across every pattern get the
    // same number, and an empty key gets 0.
    FillCache numbered;  // told each key's number, for every pattern at once
    std::map<std::string, uint32_t> numbers;
    for (const std::string& pattern : patterns) {
        FillCache cache;
        Evaluator evaluator(book);
        for (uint32_t row : {3u, 4u, 9u, 20u, 35u}) {
            const std::string text = at_row(pattern, row), key = fill_key(text, row, 2);
            // emplace keeps the number of a key already seen, so new keys are numbered 1, 2, 3 and
            // so on in order of first appearance.
            const uint32_t number = key.empty() ? 0 : numbers.emplace(key, uint32_t(numbers.size() + 1)).first->second;
            const auto program = cache.program(text, row, 2, book);
            const Program own = compile(text, book);
            // Adds one for each cached program marked relative. 25 patterns times 5 rows give 125
            // at most.
            shared += program->relative;
            // Whether the program came from the fill cache or was compiled from this row's text
            // alone, it must give the same outcome at the same cell.
            CHECK_EQ(shown(evaluator.evaluate(*program, 0, row, 2)), shown(evaluator.evaluate(own, 0, row, 2)));
            CHECK_EQ(shown(evaluator.evaluate(*numbered.program(text, row, 2, book, number), 0, row, 2)),
                     shown(evaluator.evaluate(own, 0, row, 2)));
            std::vector<Area> via_cache, via_own;
            // The cells read must match as well, area for area, not just the result.
            CHECK_EQ(reads(*program, 0, row, 2, book, evaluator.names(), via_cache),
                     reads(own, 0, row, 2, book, evaluator.names(), via_own));
            CHECK_EQ(shown(via_cache), shown(via_own));
        }
    }
    // Only a share of the programs need to be relative; shapes like quoted sheets, other sheets or
    // odd texts may fall back to their own program.
    CHECK(shared >= 40);  // the plain shapes do share
    // "A3*2" at row index 2 and "A4*2" at row index 3 both point at their own row, so they share a
    // key. A different column, or digits inside a string literal, keeps the keys apart.
    CHECK(fill_key("A3*2", 2, 1) == fill_key("A4*2", 3, 1));
    CHECK(fill_key("A3*2", 2, 1) != fill_key("A4*2", 3, 2));
    CHECK(fill_key("\"A3\"", 2, 1) != fill_key("\"A4\"", 3, 1));
    // A sheet-qualified reference or a zero-padded row gives an empty key, which means no sharing.
    CHECK(fill_key("S1!A3", 2, 1).empty());
    CHECK(fill_key("A03", 2, 1).empty());
}

// The stored text is the first of %.15g, %.16g and %.17g that reads back as the same double. For
// 0.1+0.2, the 15- and 16-digit forms both read as 0.3, which is another double, so the 17-digit
// "0.30000000000000004" is wanted.
TEST(calc_numbers_stored_as_the_shortest_of_15_16_17_digits) {
    std::mt19937_64 random(7);
    std::vector<double> values = {0.0, 1.0, -1.0, 0.1, 0.3, 1e15, 1e16, 123456789012345.0, 1e-5, 1.5e-4,
                                  0.0001, 1e21, 1e-300, 5e-324, 1.7976931348623157e308, 1.0 / 3, 2.0 / 3, 100.0};
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns taken as doubles reach every exponent, including subnormals. NaNs
        // and infinities are dropped by the isfinite check.
        uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) values.push_back(d);
        values.push_back(double(random() % 2000000) / double(1 + random() % 1000));
        // Decimals of up to 17 digits at every scale, and their neighbours.
        static const uint64_t digits[] = {10, 1000, 1000000, 1000000000000000ull, 100000000000000000ull};
        // An integer below 10, 1e3, 1e6, 1e15 or 1e17 is scaled down by up to 10^23, up by up to
        // 10^5, and given a random sign. Its two neighbours sit where fewer digits may stop
        // reading back.
        const double decimal = double(random() % digits[random() % 5]) / std::pow(10.0, double(random() % 24)) *
                               (random() % 2 ? 1 : -1) * std::pow(10.0, double(random() % 6));
        values.push_back(decimal);
        values.push_back(std::nextafter(decimal, 0.0));
        values.push_back(std::nextafter(decimal, 1e300));
    }
    // Powers of ten from 1e-5 to 1e16, and values just under them, are where %g moves between
    // fixed and exponent notation and the digit count changes.
    for (double bound = 1e-5; bound < 1e17; bound *= 10)
        for (double d : {bound, std::nextafter(bound, 0.0), std::nextafter(bound, 1e300), 9.99999999999999 * bound,
                         9.999999999999999 * bound, 0.999999999999999 * bound})
            values.push_back(d);
    for (double d : values) {
        char want[40];
        for (int precision : {15, 16, 17}) {
            std::snprintf(want, sizeof want, "%.*g", precision, d);
            // The first precision that reads back wins. If none does, the 17-digit text written
            // last stays in want.
            if (std::strtod(want, nullptr) == d) break;
        }
        tp::pkg::Kind kind;
        std::string text;
        CHECK(tp::pkg::stored_form(Value::of_number(d), kind, text));
        CHECK_EQ(text, std::string(want));
    }
}
