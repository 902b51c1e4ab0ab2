// The workbook model and the recalculation: which formulas a change feeds,
// their order (Kahn's algorithm over the formulas fed, so that no chain of
// formulas is followed by recursion), cycles, and the evaluation itself.
#include "package/calc/recalc.hpp"

#include "package/calc/cycles.hpp"
#include "package/calc/fill.hpp"

#include <algorithm>
#include <deque>

namespace tp::calc {

// Appends the sheet and returns its 0-based index. `compiled_` drops so the next recalculation
// rebuilds every formula's program against the new sheet list.
int Model::add_sheet(const std::string& title) {
    Sheet s;
    s.title = title;
    sheets_.push_back(std::move(s));
    compiled_ = false;
    return int(sheets_.size() - 1);
}

Model::Cell& Model::slot(int sheet, uint32_t row, uint32_t column) {
    Sheet& s = sheets_.at(size_t(sheet));
    if (!s.any) {
        s.any = true;
        s.r1 = s.r2 = row;
        s.c1 = s.c2 = column;
    } else {
        s.r1 = std::min(s.r1, row);
        s.r2 = std::max(s.r2, row);
        s.c1 = std::min(s.c1, column);
        s.c2 = std::max(s.c2, column);
    }
    return s.cells[cell_key(row, column)];
}

void Model::set_value(int sheet, uint32_t row, uint32_t column, Value value) {
    Sheet& s = sheets_.at(size_t(sheet));
    auto found = s.cells.find(cell_key(row, column));
    // A blank on an absent cell or a plain value cell erases it rather than storing a blank. A
    // blank on a formula cell goes on below and turns it into a value cell.
    if (value.kind == Value::Kind::blank && (found == s.cells.end() || found->second.formula < 0)) {
        // The used range stays as it was: it only bounds what is read.
        if (found != s.cells.end()) s.cells.erase(found);
        return;
    }
    Cell& c = slot(sheet, row, column);
    // Replacing a formula with a value changes what feeds what, so programs and read sets are
    // rebuilt.
    if (c.formula >= 0) compiled_ = false;
    c.formula = -1;
    c.value = std::move(value);
}

// The result is stored as the cell's value until a recalculation overwrites it. A cell that
// already has a formula keeps its entry in `formulas_`, so its index stays stable. Otherwise the
// entry is appended and its index recorded in the cell.
void Model::set_formula(int sheet, uint32_t row, uint32_t column, const std::string& text, Value result,
                        std::string refused) {
    Cell& c = slot(sheet, row, column);
    c.value = std::move(result);
    if (c.formula >= 0) {
        formulas_[size_t(c.formula)].text = text;
        formulas_[size_t(c.formula)].refused = std::move(refused);
    } else {
        Formula f;
        f.cell = {sheet, row, column};
        f.text = text;
        f.refused = std::move(refused);
        c.formula = int32_t(formulas_.size());
        formulas_.push_back(std::move(f));
    }
    compiled_ = false;
}

void Model::add_name(DefinedName name) {
    // The key is the sheet number, a \x01 separator and the ASCII upper-cased name. For example, a
    // workbook-wide "rate" on sheet -1 becomes "-1\x01RATE". A second name with the same key
    // points the index at the newer entry.
    std::string key = std::to_string(name.sheet) + "\x01" + upper_ascii(name.name);
    name_index_[key] = names_.size();
    names_.push_back(std::move(name));
    compiled_ = false;
}

const std::string* Model::formula(int sheet, uint32_t row, uint32_t column) const {
    const Sheet& s = sheets_.at(size_t(sheet));
    auto found = s.cells.find(cell_key(row, column));
    if (found == s.cells.end() || found->second.formula < 0) return nullptr;
    return &formulas_[size_t(found->second.formula)].text;
}

// Linear search with `compare_text`, so titles match regardless of ASCII and Latin-1 letter case;
// -1 when none matches.
int Model::sheet_index(const std::string& title) const {
    for (size_t i = 0; i < sheets_.size(); ++i)
        if (compare_text(sheets_[i].title, title) == 0) return int(i);
    return -1;
}

Value Model::cell(int sheet, uint32_t row, uint32_t column) const {
    // A sheet outside the model reads as a #REF! error. A cell never stored reads as a
    // default-constructed Value.
    if (sheet < 0 || size_t(sheet) >= sheets_.size()) return Value::of_error(ErrorCode::ref);
    const Sheet& s = sheets_[size_t(sheet)];
    auto found = s.cells.find(cell_key(row, column));
    return found == s.cells.end() ? Value() : found->second.value;
}

// False for a bad sheet or one never written through `slot`. The bounds are inclusive and are not
// shrunk when cells are erased.
bool Model::used_range(int sheet, uint32_t& r1, uint32_t& c1, uint32_t& r2, uint32_t& c2) const {
    if (sheet < 0 || size_t(sheet) >= sheets_.size()) return false;
    const Sheet& s = sheets_[size_t(sheet)];
    if (!s.any) return false;
    r1 = s.r1;
    c1 = s.c1;
    r2 = s.r2;
    c2 = s.c2;
    return true;
}

// A sheet-scoped name wins. Otherwise the workbook-wide entry stored under sheet -1 is tried.
const DefinedName* Model::name(const std::string& name, int sheet) const {
    std::string upper = upper_ascii(name);
    auto found = name_index_.find(std::to_string(sheet) + "\x01" + upper);
    if (found == name_index_.end()) found = name_index_.find("-1\x01" + upper);
    return found == name_index_.end() ? nullptr : &names_[found->second];
}

void Model::set_result(const CellRef& cell, const Value& v) {
    // Writes through operator[] and leaves the used range as it is.
    sheets_[size_t(cell.sheet)].cells[cell_key(cell.row, cell.column)].value = v;
}

// ---------------------------------------------------------------------------

namespace {

uint64_t global_key(int sheet, uint32_t row, uint32_t column) {
    // Places the sheet above the row/column key, so cells of different sheets get distinct keys in
    // one map.
    return (uint64_t(uint32_t(sheet)) << 40) | cell_key(row, column);
}

// Areas up to this many cells are indexed cell by cell; larger ones are
// searched per sheet.
constexpr uint64_t kSmallArea = 64;

// Which formulas read which cells.
struct Readers {
    // Exact cells, from small areas, mapped to the indices of the formulas reading them. A formula
    // appears once per area that covers the cell.
    std::unordered_map<uint64_t, std::vector<uint32_t>> cells;
    // Large areas, split to one sheet each, scanned linearly on every lookup.
    std::vector<std::vector<std::pair<Area, uint32_t>>> areas;  // per sheet
    // Formulas whose reads could not be determined from their text.
    std::vector<uint32_t> unresolved;

    // Calls `f` for each formula reading cell `c`, first from the exact index, then from every
    // large area of that sheet containing it. A formula reading the cell through two areas is
    // passed twice. The counting passes below add and subtract through the same calls, so their
    // counts stay balanced.
    template <class F>
    void each(const CellRef& c, F f) const {
        auto found = cells.find(global_key(c.sheet, c.row, c.column));
        if (found != cells.end())
            for (uint32_t g : found->second) f(g);
        if (size_t(c.sheet) < areas.size())
            for (const auto& entry : areas[size_t(c.sheet)]) {
                const Area& a = entry.first;
                if (c.row >= a.r1 && c.row <= a.r2 && c.column >= a.c1 && c.column <= a.c2) f(entry.second);
            }
    }
};

}  // namespace

std::vector<Result> Recalc::run(Model& model, const std::vector<CellRef>& changed) {
    return recalculate(model, &changed);
}

std::vector<Result> Recalc::run_all(Model& model) { return recalculate(model, nullptr); }

std::vector<Result> Recalc::recalculate(Model& model, const std::vector<CellRef>* changed) {
    Evaluator evaluator(model);
    const size_t n = model.formulas_.size();
    // Programs are built only after the model changed since the last run. One FillCache serves all
    // formulas of this pass.
    if (!model.compiled_) {
        FillCache fill;
        for (Model::Formula& f : model.formulas_) f.program = fill.program(f.text, f.cell.row, f.cell.column, model);
        model.compiled_ = true;
    }
    Readers readers;
    readers.areas.resize(size_t(model.sheet_count()));
    std::vector<Area> areas;
    for (uint32_t g = 0; g < n; ++g) {
        const Model::Formula& f = model.formulas_[g];
        areas.clear();
        // Collects the areas each formula reads. A false return puts it among the unresolved
        // formulas.
        if (!reads(*f.program, f.cell.sheet, f.cell.row, f.cell.column, model, evaluator.names(), areas))
            readers.unresolved.push_back(g);
        for (const Area& a : areas) {
            // Areas whose sheets lie outside the model feed nothing and are skipped.
            if (a.sheet1 < 0 || a.sheet2 >= model.sheet_count()) continue;
            // For example, A1:B3 (6 cells) adds six exact entries. A whole column exceeds the
            // limit and becomes one scanned area per sheet it spans.
            if (a.size() <= kSmallArea) {
                for (int s = a.sheet1; s <= a.sheet2; ++s)
                    for (uint32_t r = a.r1; r <= a.r2; ++r)
                        for (uint32_t c = a.c1; c <= a.c2; ++c) readers.cells[global_key(s, r, c)].push_back(g);
            } else {
                for (int s = a.sheet1; s <= a.sheet2; ++s) {
                    Area one = a;
                    one.sheet1 = one.sheet2 = s;
                    readers.areas[size_t(s)].push_back({one, g});
                }
            }
        }
    }

    // The formulas fed by the change, found breadth first.
    std::vector<char> fed(n, 0);
    std::vector<uint32_t> order;
    // `run_all` treats every formula as fed. An empty change list leaves all unfed, so nothing is
    // evaluated.
    if (changed == nullptr) {
        std::fill(fed.begin(), fed.end(), 1);
    } else if (!changed->empty()) {
        std::deque<CellRef> queue(changed->begin(), changed->end());
        // Unresolved formulas count as fed by any non-empty change. Their cells are queued so that
        // what they feed follows too.
        for (uint32_t g : readers.unresolved)
            if (!fed[g]) {
                fed[g] = 1;
                queue.push_back(model.formulas_[g].cell);
            }
        // Breadth-first over cells: each reader found is marked once and its own cell queued. The
        // `fed` flag stops revisits, so cycles end the search.
        while (!queue.empty()) {
            CellRef c = queue.front();
            queue.pop_front();
            readers.each(c, [&](uint32_t g) {
                if (!fed[g]) {
                    fed[g] = 1;
                    queue.push_back(model.formulas_[g].cell);
                }
            });
        }
    }

    // Formulas in a cycle, or reading one however deep, among all formulas:
    // a fed formula that reads a cycle nobody changed is no more computable
    // than one in a cycle of its own.
    std::vector<char> circular(n, 0);
    // Kahn's algorithm over all formulas, not just fed ones. Whatever is never freed lies in a
    // cycle or downstream of one. For `run_all` the array stays all zero, and cycles are instead
    // caught by what `run` leaves unfinished.
    if (changed != nullptr && !changed->empty()) {
        std::vector<uint32_t> waits(n, 0);
        // `waits[g]` counts each time a formula's cell is read by g.
        for (uint32_t f = 0; f < n; ++f) readers.each(model.formulas_[f].cell, [&](uint32_t g) { ++waits[g]; });
        std::vector<uint32_t> free;
        for (uint32_t f = 0; f < n; ++f)
            if (!waits[f]) free.push_back(f);
        std::fill(circular.begin(), circular.end(), 1);
        while (!free.empty()) {
            const uint32_t f = free.back();
            free.pop_back();
            circular[f] = 0;
            readers.each(model.formulas_[f].cell, [&](uint32_t g) {
                if (--waits[g] == 0) free.push_back(g);
            });
        }
    }
    // Iterating, a cycle that a fed formula reads is iterated again by the
    // office program, and with it whatever it reads in or after a cycle: all
    // of it counts as fed, and what it feeds.
    const bool iterate = model.iteration.usable();
    // Spreads `fed` forward to readers and backward to circular inputs not yet fed, until nothing
    // new is marked. `inputs` is the reverse of `readers`.
    if (iterate && changed != nullptr) {
        std::vector<std::vector<uint32_t>> inputs(n);
        for (uint32_t f = 0; f < n; ++f)
            readers.each(model.formulas_[f].cell, [&](uint32_t g) { inputs[g].push_back(f); });
        std::vector<uint32_t> work;
        for (uint32_t f = 0; f < n; ++f)
            if (fed[f]) work.push_back(f);
        while (!work.empty()) {
            const uint32_t f = work.back();
            work.pop_back();
            readers.each(model.formulas_[f].cell, [&](uint32_t g) {
                if (!fed[g]) {
                    fed[g] = 1;
                    work.push_back(g);
                }
            });
            for (uint32_t from : inputs[f])
                if (circular[from] && !fed[from]) {
                    fed[from] = 1;
                    work.push_back(from);
                }
        }
    }

    std::vector<Result> results;
    // A refused formula is not evaluated and carries its reason. A formula not computed stores an
    // unknown value, so later readers see unknown rather than its stale result.
    const auto evaluate = [&](uint32_t f) {
        const Model::Formula& formula = model.formulas_[f];
        Result r;
        r.cell = formula.cell;
        if (formula.refused.empty())
            r.outcome = evaluator.evaluate(*formula.program, formula.cell.sheet, formula.cell.row, formula.cell.column);
        else
            r.outcome.reason = formula.refused;
        model.set_result(formula.cell, r.outcome.computed ? r.outcome.value : Value::of_unknown());
        results.push_back(std::move(r));
    };
    const auto circular_reference = [&](uint32_t f) {
        Result r;
        r.cell = model.formulas_[f].cell;
        r.outcome.reason = "circular reference";
        model.set_result(r.cell, Value::of_unknown());
        results.push_back(std::move(r));
    };
    // Every fed formula once, in dependency order (Kahn's algorithm: a
    // formula waits for each fed formula it reads). Iterating, the cycles
    // are taken as they hold (false as soon as one does not); otherwise a
    // formula in or after a cycle is "circular reference".
    const auto run = [&](bool iterating) {
        // `waiting[g]` counts the reads of g from fed formulas only. Unfed inputs keep their
        // stored values and impose no order.
        std::vector<uint32_t> waiting(n, 0);
        for (uint32_t f = 0; f < n; ++f) {
            if (!fed[f]) continue;
            readers.each(model.formulas_[f].cell, [&](uint32_t g) {
                if (fed[g]) ++waiting[g];
            });
        }
        std::vector<uint32_t> ready;
        for (uint32_t f = 0; f < n; ++f)
            if (fed[f] && waiting[f] == 0) ready.push_back(f);
        std::vector<char> done(n, 0);
        // Popping from the back still gives a dependency order: a formula enters `ready` only once
        // every fed input is done.
        while (!ready.empty()) {
            uint32_t f = ready.back();
            ready.pop_back();
            done[f] = 1;
            // A formula that only reads a cycle nobody changed is ready here yet still reported as
            // circular. Its readers are released all the same.
            if (!iterating && circular[f])
                circular_reference(f);
            else
                evaluate(f);
            readers.each(model.formulas_[f].cell, [&](uint32_t g) {
                if (fed[g] && !done[g] && --waiting[g] == 0) ready.push_back(g);
            });
        }
        // What is left waits on a cycle: the cycles and what they feed.
        std::vector<uint32_t> left;
        // Fed formulas never released are cycles and what they feed.
        for (uint32_t f = 0; f < n; ++f)
            if (fed[f] && !done[f]) left.push_back(f);
        // Without iteration every leftover is reported as a circular reference, and the pass
        // counts as finished.
        if (!iterating) {
            for (uint32_t f : left) circular_reference(f);
            return true;
        }
        std::vector<uint32_t> next;
        // Refills the shared `next` vector, so the returned reference is valid only until the next
        // call.
        const auto readers_of = [&](uint32_t f) -> const std::vector<uint32_t>& {
            next.clear();
            readers.each(model.formulas_[f].cell, [&](uint32_t g) { next.push_back(g); });
            return next;
        };
        for (const std::vector<uint32_t>& group : components(left, readers_of)) {
            // A group of several formulas, or one reading its own cell, is a cycle. A lone formula
            // left here only waited on a cycle and is evaluated normally.
            bool cycle = group.size() > 1;
            for (uint32_t g : readers_of(group[0])) cycle = cycle || g == group[0];
            if (!cycle) {
                evaluate(group[0]);
                continue;
            }
            const auto cell = [&](size_t i) { return model.formulas_[group[i]].cell; };
            // Members that are refused give a default Outcome. The second callback reads each
            // member's current cell value.
            const bool holds = holds_itself(
                group.size(),
                [&](size_t i) {
                    const Model::Formula& f = model.formulas_[group[i]];
                    Outcome o;
                    if (!f.refused.empty()) return o;
                    return evaluator.evaluate(*f.program, f.cell.sheet, f.cell.row, f.cell.column);
                },
                [&](size_t i) { return model.cell(cell(i).sheet, cell(i).row, cell(i).column); });
            // Returns at the first cycle that does not hold, leaving `results` partial. The caller
            // discards them.
            if (!holds) return false;
            // A held cycle reports each member's current value as computed.
            for (size_t i = 0; i < group.size(); ++i) {
                Result r;
                r.cell = cell(i);
                r.outcome.computed = true;
                r.outcome.value = model.cell(r.cell.sheet, r.cell.row, r.cell.column);
                results.push_back(std::move(r));
            }
        }
        return true;
    };

    if (!iterate) {
        run(false);
        return results;
    }
    // A cycle that iteration may change: every cycle goes back to the office
    // program, and the formulas computed on the way hold again what they held.
    std::vector<std::pair<CellRef, Value>> held;
    // `evaluate` writes into the model, so the fed formulas' values are saved before the iterating
    // pass to be restored if it fails.
    for (uint32_t f = 0; f < n; ++f)
        if (fed[f]) {
            const CellRef& c = model.formulas_[f].cell;
            held.emplace_back(c, model.cell(c.sheet, c.row, c.column));
        }
    if (run(true)) return results;
    // Restores the saved values and repeats without iteration, so every cycle and what it feeds
    // becomes "circular reference".
    for (const auto& h : held) model.set_result(h.first, h.second);
    results.clear();
    run(false);
    return results;
}

}  // namespace tp::calc
