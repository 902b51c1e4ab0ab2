// The recalculation: what a change feeds, the order, cycles, long chains,
// and formulas left alone.
#include <chrono>
#include <map>
#include <string>

#include "package/calc/recalc.hpp"
#include "unit.hpp"

using namespace tp::calc;

namespace {

std::map<std::string, Outcome> by_cell(const Model& m, const std::vector<Result>& results) {
    std::map<std::string, Outcome> out;
    for (const Result& r : results) out[cell_text(m.sheet_title(r.cell.sheet), r.cell.row, r.cell.column)] = r.outcome;
    return out;
}

}  // namespace

TEST(calc_recalc_follows_every_reference_form) {
    Model m;
    int p = m.add_sheet("Params");
    int t = m.add_sheet("Timing");
    m.set_value(p, 1, 1, Value::of_number(3.3));                       // B2
    m.set_formula(p, 1, 2, "B2*0.95", Value::of_number(3.135));         // C2
    m.set_formula(p, 1, 3, "ROUND(B2*1.05,3)", Value::of_number(3.465)); // D2
    m.set_formula(p, 2, 2, "C2+D2");                                    // C3, through other formulas
    m.add_name({"Vdd", -1, "Params!$B$2"});
    m.add_name({"Here", -1, "Params!$B1"});                             // relative: row of the user
    m.set_formula(t, 0, 0, "Vdd*2");                                     // Timing!A1
    m.set_formula(t, 1, 0, "SUM(Params!B:B)");                           // Timing!A2
    m.set_formula(t, 1, 1, "Here");                                      // Timing!B2 reads Params!B2
    m.set_formula(t, 4, 1, "Here");                                      // Timing!B5 reads Params!B5: not fed
    m.set_formula(t, 2, 0, "SUM(Params:Timing!B2)");                     // 3-D, reads Timing!B2 too
    m.set_formula(t, 3, 0, "1+1");                                       // reads nothing
    m.set_formula(t, 5, 0, "INDIRECT(\"Params!B2\")");                   // inputs unknown: always fed
    m.set_value(p, 1, 1, Value::of_number(4.0));
    auto r = by_cell(m, Recalc().run(m, {{p, 1, 1}}));
    CHECK_EQ(r.size(), size_t(8));
    CHECK_EQ(r["Params!C2"].value.number, 3.8);
    CHECK_EQ(r["Params!D2"].value.number, 4.2);
    CHECK_EQ(r["Params!C3"].value.number, 8.0);
    CHECK_EQ(r["Timing!A1"].value.number, 8.0);
    CHECK_EQ(r["Timing!A2"].value.number, 4.0);
    CHECK_EQ(r["Timing!B2"].value.number, 4.0);
    CHECK_EQ(r["Timing!A3"].value.number, 8.0);
    CHECK(!r["Timing!A6"].computed && r["Timing!A6"].reason == "INDIRECT");
    CHECK(r.count("Timing!A4") == 0 && r.count("Timing!B5") == 0);
    CHECK_EQ(m.cell(t, 2, 0).number, 8.0);  // the model holds the new results
    // Nothing changed: nothing evaluated.
    CHECK(Recalc().run(m, {}).empty());
}

TEST(calc_recalc_cycles_and_what_they_feed) {
    Model m;
    int s = m.add_sheet("S");
    m.set_value(s, 0, 3, Value::of_number(1));            // D1
    m.set_formula(s, 0, 0, "B1+D1");                      // A1 <-> B1
    m.set_formula(s, 0, 1, "A1+1");
    m.set_formula(s, 0, 2, "B1*2");                       // C1 fed by the cycle
    m.set_formula(s, 1, 0, "A2+1");                       // A2 reads itself
    m.set_formula(s, 2, 0, "D1*10");                      // A3 fine
    m.set_formula(s, 3, 0, "SUM(A:A)+D1");                // A4 reads its own column
    auto r = by_cell(m, Recalc().run_all(m));
    for (const char* c : {"S!A1", "S!B1", "S!C1", "S!A2", "S!A4"})
        CHECK(!r[c].computed && r[c].reason == "circular reference");
    CHECK(r["S!A3"].computed && r["S!A3"].value.number == 10.0);
    // A formula reading a cell that is not computed is not computed either.
    m.set_formula(s, 5, 0, "C1+1");
    r = by_cell(m, Recalc().run(m, {{s, 0, 3}}));
    CHECK(!r["S!A6"].computed);
}

TEST(calc_recalc_iterates_cycles_where_every_program_settles_alike) {
    Model m;
    m.iteration.on = true;
    int s = m.add_sheet("S");
    m.set_value(s, 0, 3, Value::of_number(3));                             // D1
    m.set_formula(s, 0, 0, "D1+0*A1", Value::of_number(7));                // A1: one step, then fixed
    m.set_formula(s, 1, 0, "IF(A2>10,A2,A2+D1*2)", Value::of_number(0));   // A2: 6, 12, 12
    m.set_formula(s, 2, 0, "A3/2+D1", Value::of_number(0));                // A3: settles only within the delta
    m.set_formula(s, 3, 0, "A4*2+D1", Value::of_number(1));                // A4: diverges
    m.set_formula(s, 4, 0, "B5+0*D1", Value::of_number(4));                // A5 <-> B5, held results agree
    m.set_formula(s, 4, 1, "A5", Value::of_number(4));
    m.set_formula(s, 5, 0, "B6+D1", Value::of_number(1));                  // A6 <-> B6: the order would matter
    m.set_formula(s, 5, 1, "A6", Value::of_number(2));
    m.set_formula(s, 6, 0, "A1+A2+A5", Value());                           // A7 reads settled cycles
    m.set_formula(s, 7, 0, "A3+1", Value());                               // A8 reads one that is not
    auto r = by_cell(m, Recalc().run(m, {{s, 0, 3}}));
    CHECK(r["S!A1"].computed && r["S!A1"].value.number == 3.0);
    CHECK(r["S!A2"].computed && r["S!A2"].value.number == 12.0);
    CHECK(r["S!A5"].computed && r["S!B5"].computed && r["S!B5"].value.number == 4.0);
    CHECK(r["S!A7"].computed && r["S!A7"].value.number == 19.0);
    for (const char* c : {"S!A3", "S!A4", "S!A6", "S!B6", "S!A8"}) CHECK(!r[c].computed);
    CHECK(m.cell(s, 2, 0).kind == Value::Kind::unknown);
    // A round limit below what A2 needs leaves it uncomputed.
    m.iteration.count = 2;
    m.set_formula(s, 1, 0, "IF(A2>10,A2,A2+D1*2)", Value::of_number(0));
    r = by_cell(m, Recalc().run(m, {{s, 0, 3}}));
    CHECK(!r["S!A2"].computed);
}

TEST(calc_recalc_long_cycle_without_recursion) {
    Model m;
    m.iteration.on = true;
    int s = m.add_sheet("S");
    const uint32_t n = 100000;
    m.set_value(s, 0, 1, Value::of_number(2));                             // B1
    m.set_formula(s, 0, 0, "A" + std::to_string(n) + "+0*B1", Value::of_number(2));
    for (uint32_t r = 1; r < n; ++r) m.set_formula(s, r, 0, "A" + std::to_string(r), Value::of_number(2));
    auto results = Recalc().run(m, {{s, 0, 1}});
    CHECK_EQ(results.size(), size_t(n));
    CHECK(results.back().outcome.computed);
    m.set_formula(s, n / 2, 0, "A" + std::to_string(n / 2), Value::of_number(5));
    results = Recalc().run(m, {{s, 0, 1}});
    CHECK(!results.back().outcome.computed);
}

TEST(calc_recalc_long_chain_without_recursion) {
    Model m;
    int s = m.add_sheet("S");
    const uint32_t n = 100000;
    m.set_value(s, 0, 0, Value::of_number(1));
    for (uint32_t r = 1; r <= n; ++r) m.set_formula(s, r, 0, "A" + std::to_string(r) + "+1");
    m.set_value(s, 0, 0, Value::of_number(5));
    auto results = Recalc().run(m, {{s, 0, 0}});
    CHECK_EQ(results.size(), size_t(n));
    CHECK(results.back().outcome.computed);
    CHECK_EQ(m.cell(s, n, 0).number, double(n + 5));
}

TEST(calc_recalc_whole_columns_stop_at_the_used_range) {
    Model m;
    int s = m.add_sheet("S");
    m.set_value(s, 0, 0, Value::of_number(1));
    m.set_value(s, 1048575, 0, Value::of_number(2));  // the last row
    m.set_formula(s, 0, 1, "SUM(A:A)+COUNTBLANK(A:A)+SUMPRODUCT((A1:A3>0)*1)");
    m.set_formula(s, 1, 1, "SUMPRODUCT(A:A*C:C)");      // 1M-row arrays: bounded, not computed
    auto r = by_cell(m, Recalc().run(m, {{s, 0, 0}}));
    CHECK(r["S!B1"].computed);
    CHECK_EQ(r["S!B1"].value.number, 3.0 + 1048574.0 + 1.0);
    CHECK(!r["S!B2"].computed);
}

TEST(calc_recalc_many_simple_formulas) {
    Model m;
    int s = m.add_sheet("S");
    const uint32_t n = 200000;
    for (uint32_t r = 0; r < n; ++r) {
        m.set_value(s, r, 1, Value::of_number(r));
        m.set_formula(s, r, 2, "B" + std::to_string(r + 1) + "*0.95");
    }
    auto start = std::chrono::steady_clock::now();
    auto results = Recalc().run_all(m);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("calc: %u formulas recalculated in %.3f s\n", n, seconds);
    CHECK_EQ(results.size(), size_t(n));
    CHECK_EQ(m.cell(s, n - 1, 2).number, (n - 1) * 0.95);
}
