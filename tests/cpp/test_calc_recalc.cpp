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

TEST(calc_recalc_takes_cycles_that_hold_what_they_compute) {
    Model m;
    m.iteration.on = true;
    int s = m.add_sheet("S");
    m.set_value(s, 0, 3, Value::of_number(3));                             // D1
    m.set_formula(s, 0, 0, "D1*0+A1", Value::of_number(7));                // A1 holds 7
    m.set_formula(s, 4, 0, "B5+0*D1", Value::of_number(4));                // A5 <-> B5 hold 4
    m.set_formula(s, 4, 1, "A5", Value::of_number(4));
    m.set_formula(s, 6, 0, "A1+A5", Value());                              // A7 reads both
    m.set_formula(s, 8, 0, "D1*2", Value());                               // A9 no cycle
    auto r = by_cell(m, Recalc().run(m, {{s, 0, 3}}));
    CHECK(r["S!A1"].computed && r["S!A1"].value.number == 7.0);
    CHECK(r["S!B5"].computed && r["S!B5"].value.number == 4.0);
    CHECK(r["S!A7"].computed && r["S!A7"].value.number == 11.0);
    // One fed cycle that iteration would change (3, not the 7 it holds):
    // every cycle and what reads one goes back to the office program.
    m.set_formula(s, 1, 0, "D1+0*A2", Value::of_number(7));
    m.set_formula(s, 6, 0, "A1+A5", Value());
    r = by_cell(m, Recalc().run(m, {{s, 0, 3}}));
    for (const char* c : {"S!A1", "S!A2", "S!A5", "S!B5", "S!A7"})
        CHECK(!r[c].computed && r[c].reason == "circular reference");
    CHECK(r["S!A9"].computed && r["S!A9"].value.number == 6.0);
    CHECK(m.cell(s, 0, 0).kind == Value::Kind::unknown);
    // A cycle that a fed formula reads counts as fed: the office program
    // iterates it again.
    Model u;
    u.iteration.on = true;
    s = u.add_sheet("S");
    u.set_value(s, 0, 3, Value::of_number(3));
    u.set_formula(s, 0, 2, "C1", Value::of_number(1));                    // C1, read by A1
    u.set_formula(s, 0, 0, "C1+D1", Value());                              // A1
    u.set_formula(s, 1, 0, "A2+0*D1", Value::of_number(5));                // A2 holds 5
    r = by_cell(u, Recalc().run(u, {{s, 0, 3}}));
    CHECK(r["S!C1"].computed && r["S!A1"].computed && r["S!A1"].value.number == 4.0);
    CHECK(r["S!A2"].computed && r["S!A2"].value.number == 5.0);
    u.set_formula(s, 0, 2, "C1*2", Value::of_number(1));                  // would become 2
    u.set_formula(s, 1, 0, "A2+0*D1", Value::of_number(5));
    r = by_cell(u, Recalc().run(u, {{s, 0, 3}}));
    for (const char* c : {"S!C1", "S!A1", "S!A2"}) CHECK(!r[c].computed);
    u.set_formula(s, 0, 2, "C1", Value::of_number(1));
    u.set_formula(s, 1, 0, "A2+0*D1", Value::of_number(5));
    u.iteration.count = 0;
    r = by_cell(u, Recalc().run(u, {{s, 0, 3}}));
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
