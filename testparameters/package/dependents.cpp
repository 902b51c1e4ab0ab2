/*
 * Works out which formulas a set of changed cells feeds, and the order in which to compute them
 * again. FilledRefs caches, per fill key and sheet, the areas of a fill's first formula. Once the
 * second formula shows its rows moving with the cell, later formulas get those areas shifted
 * rather than resolved from their text. fed_by indexes every cell each formula fills and resolves
 * each formula's references into a graph of who reads whom. It marks formulas that read a change,
 * or whose inputs are unknown, and spreads that mark to their readers. It then orders the marked
 * formulas, putting those that wait on a cycle last, grouped by calc::components.
 */
#include "package/dependents.hpp"

#include "package/calc/cycles.hpp"
#include "package/calc/fill.hpp"
#include "package/points.hpp"

#include <algorithm>
#include <deque>

namespace tp::pkg {
namespace {

// Array blocks larger than this are not expanded: only their anchor cell is indexed, so a 1000 by
// 1001 block (1,001,000 cells) is indexed at one cell.
constexpr uint64_t kMaxBlock = 1000000;

}  // namespace

formula::Refs FilledRefs::refs(const std::string& text, int sheet, uint32_t row, uint32_t column, uint32_t& number) {
    number = 0;
    // fill_key is given the row and column less one, so a row or column of 0 has no fill and is
    // resolved directly.
    if (row < 1 || column < 1) return resolver_.refs(text, sheet, row, column);
    key_ = calc::fill_key(text, row - 1, column - 1);
    if (key_.empty()) return resolver_.refs(text, sheet, row, column);
    // The NUL and the sheet number keep equal fill keys on different sheets apart.
    key_ += '\0';
    key_ += std::to_string(sheet);
    auto found = fills_.find(key_);
    if (found != fills_.end()) number = found->second.number;
    if (found != fills_.end() && found->second.state == Fill::moving) {
        const Fill& fill = found->second;
        formula::Refs out;
        out.areas = fill.areas;
        const int64_t by = int64_t(row) - fill.row;
        for (size_t i = 0; i < out.areas.size(); ++i) {
            formula::Area& a = out.areas[i];
            // A bound flagged as moved shifts by the row distance from the first formula: with the
            // first at row 2 reading A2:A2 and both bounds moved, row 5 gives by = 3 and A5:A5.
            // Unflagged bounds keep their row.
            const int64_t r1 = a.r1 + (fill.moved[i].first ? by : 0), r2 = a.r2 + (fill.moved[i].second ? by : 0);
            // Where a shifted area would leave rows 1..kMaxRow or have r1 above r2, this formula
            // falls back to its own text, and the fill stays moving.
            if (r1 < 1 || r2 > int64_t(formula::kMaxRow) || r1 > r2) return resolver_.refs(text, sheet, row, column);
            a.r1 = uint32_t(r1);
            a.r2 = uint32_t(r2);
        }
        return out;
    }
    formula::Refs here = resolver_.refs(text, sheet, row, column);
    if (found == fills_.end()) {
        Fill fill;
        // Numbers count from 1 in insertion order, taken before the emplace: the first fill gets
        // 1.
        fill.number = number = uint32_t(fills_.size() + 1);
        // An unresolved first formula leaves the fill single, so every later formula of it is
        // resolved alone.
        if (!here.unresolved) {
            fill.state = Fill::first;
            fill.row = row;
            fill.areas = here.areas;
        }
        fills_.emplace(key_, std::move(fill));
        return here;
    }
    Fill& fill = found->second;
    if (fill.state != Fill::first) return here;
    // The fill's second formula: its areas must be the first's, each row
    // either where it was or moved as far as the cell.
    const int64_t by = int64_t(row) - fill.row;
    // A second formula on the first's row shows nothing about moving, so the fill becomes single.
    bool moves = by != 0 && !here.unresolved && here.areas.size() == fill.areas.size();
    for (size_t i = 0; moves && i < here.areas.size(); ++i) {
        const formula::Area &a = fill.areas[i], &b = here.areas[i];
        const int64_t d1 = int64_t(b.r1) - a.r1, d2 = int64_t(b.r2) - a.r2;
        moves = a.first == b.first && a.last == b.last && a.c1 == b.c1 && a.c2 == b.c2 && (d1 == 0 || d1 == by) &&
                (d2 == 0 || d2 == by);
        fill.moved.emplace_back(d1 != 0, d2 != 0);
    }
    fill.state = moves ? Fill::moving : Fill::single;
    // A single fill never reads these areas again.
    if (!moves) fill.areas.clear();
    return here;
}

// One cell such as "C1" gives r1 = r2 and c1 = c2. Bounds written backwards, such as "C3:A1", are
// swapped into A1:C3.
bool parse_block(const std::string& ref, uint32_t& r1, uint32_t& c1, uint32_t& r2, uint32_t& c2) {
    const size_t colon = ref.find(':');
    if (colon == std::string::npos) {
        if (!formula::parse_cell(ref.data(), ref.size(), r1, c1)) return false;
        r2 = r1;
        c2 = c1;
        return true;
    }
    if (!formula::parse_cell(ref.data(), colon, r1, c1) ||
        !formula::parse_cell(ref.data() + colon + 1, ref.size() - colon - 1, r2, c2))
        return false;
    if (r1 > r2) std::swap(r1, r2);
    if (c1 > c2) std::swap(c1, c2);
    return true;
}

std::vector<size_t> fed_by(const std::vector<Formula>& formulas, const std::vector<ChangedCell>& changed,
                           const formula::Resolver& resolver, size_t sheets, std::vector<char>* circular,
                           std::vector<std::pair<size_t, size_t>>* cycles, bool iterating,
                           std::vector<uint32_t>* fills) {
    std::vector<size_t> order;
    // Filled with zeros before the early return, so a caller with no changes still gets one entry
    // per formula.
    if (fills) fills->assign(formulas.size(), 0);
    // With no changes, circular and cycles are left as they were given.
    if (changed.empty()) return order;
    std::vector<Points> changes(sheets), cells(sheets);
    for (const ChangedCell& c : changed)
        if (c.sheet >= 0 && (size_t)c.sheet < sheets) changes[(size_t)c.sheet].keys.push_back(Points::pack(c.row, c.column));
    // Every cell a formula fills: its own, and an array formula's block.
    for (size_t id = 0; id < formulas.size(); ++id) {
        const Formula& f = formulas[id];
        if (f.sheet < 0 || (size_t)f.sheet >= sheets) continue;
        Points& p = cells[(size_t)f.sheet];
        p.keys.push_back(Points::pack(f.row, f.column));
        p.ids.push_back(id);
        uint32_t r1, c1, r2, c2;
        if (f.type != 'a' || !parse_block(f.block, r1, c1, r2, c2)) continue;
        if ((uint64_t)(r2 - r1 + 1) * (c2 - c1 + 1) > kMaxBlock) continue;
        for (uint32_t r = r1; r <= r2; ++r)
            for (uint32_t col = c1; col <= c2; ++col) {
                if (r == f.row && col == f.column) continue;
                p.keys.push_back(Points::pack(r, col));
                p.ids.push_back(id);
            }
    }
    // Changes need only sorted keys. Points::sort keeps ids parallel to the keys of the formula
    // cells.
    for (Points& p : changes) std::sort(p.keys.begin(), p.keys.end());
    for (Points& p : cells) p.sort();

    // Who reads whom, and the formulas that read a change directly (or
    // whatever cannot be known).
    std::vector<std::vector<size_t>> readers(formulas.size());
    std::vector<char> reads_itself(formulas.size(), 0);
    std::vector<char> dirty(formulas.size(), 0);
    std::deque<size_t> queue;
    FilledRefs filled(resolver);
    for (size_t id = 0; id < formulas.size(); ++id) {
        const Formula& f = formulas[id];
        // Data-table formulas, and texts starting with '\x01', count as fed without being
        // resolved.
        bool fed = f.type == 'd' || (!f.text.empty() && f.text[0] == '\x01');
        formula::Refs refs;
        if (!fed) {
            uint32_t fill = 0;
            refs = filled.refs(f.text, f.sheet, f.row, f.column, fill);
            if (fills) (*fills)[id] = fill;
            fed = refs.unresolved;
        }
        for (const formula::Area& area : refs.areas) {
            for (int sh = area.first; sh <= area.last; ++sh) {
                if (sh < 0 || (size_t)sh >= sheets) continue;
                // The callback returns true, so the search stops at the first changed cell in the
                // area.
                if (!fed) fed = changes[(size_t)sh].any_in(area.r1, area.c1, area.r2, area.c2, [](size_t) { return true; });
                const Points& p = cells[(size_t)sh];
                // The callback returns false so every formula cell in the area is visited. Ids are
                // handled in increasing order, so any earlier edge to this id is the list's last
                // element, and the back() check keeps each reader once.
                p.any_in(area.r1, area.c1, area.r2, area.c2, [&](size_t k) {
                    const size_t from = p.ids[k];
                    // A formula reading its own cells is kept out of readers and counted
                    // separately; it still blocks every ordering below.
                    if (from == id)
                        reads_itself[id] = 1;
                    else if (readers[from].empty() || readers[from].back() != id)
                        readers[from].push_back(id);
                    return false;
                });
            }
        }
        if (fed) {
            dirty[id] = 1;
            queue.push_back(id);
        }
    }
    if (circular) {
        // Formulas in a cycle, or reading one however deep, changed or not:
        // those that no order of all formulas reaches.
        std::vector<size_t> waiting(formulas.size(), 0);
        // Counts each formula's inputs, plus one for reading itself, then releases formulas whose
        // count reaches zero. Any that is never released stays 1: if A and B read each other and C
        // reads A, all three stay 1.
        for (size_t id = 0; id < formulas.size(); ++id) {
            waiting[id] += reads_itself[id];
            for (size_t r : readers[id]) ++waiting[r];
        }
        std::vector<size_t> ready;
        for (size_t id = 0; id < formulas.size(); ++id)
            if (!waiting[id]) ready.push_back(id);
        circular->assign(formulas.size(), 1);
        while (!ready.empty()) {
            const size_t id = ready.back();
            ready.pop_back();
            (*circular)[id] = 0;
            for (size_t r : readers[id])
                if (--waiting[r] == 0) ready.push_back(r);
        }
    }
    // What reads a fed formula is fed too. Iterating, so is a formula in or
    // after a cycle that a fed formula reads, however far up: the office
    // program iterates that cycle again.
    std::vector<std::vector<size_t>> inputs;
    // inputs reverses readers, and is built only when both iterating and circular are given.
    if (iterating && circular) {
        inputs.resize(formulas.size());
        for (size_t id = 0; id < formulas.size(); ++id)
            for (size_t r : readers[id]) inputs[r].push_back(id);
    }
    while (!queue.empty()) {
        const size_t id = queue.front();
        queue.pop_front();
        for (size_t r : readers[id])
            if (!dirty[r]) {
                dirty[r] = 1;
                queue.push_back(r);
            }
        if (inputs.empty()) continue;
        for (size_t from : inputs[id])
            if ((*circular)[from] && !dirty[from]) {
                dirty[from] = 1;
                queue.push_back(from);
            }
    }
    // Dependency order among the fed formulas: each after those it reads.
    std::vector<size_t> pending(formulas.size(), 0);
    for (size_t id = 0; id < formulas.size(); ++id)
        if (dirty[id]) {
            pending[id] += reads_itself[id];
            for (size_t r : readers[id])
                if (dirty[r]) ++pending[r];
        }
    std::deque<size_t> ready;
    for (size_t id = 0; id < formulas.size(); ++id)
        if (dirty[id] && !pending[id]) ready.push_back(id);
    std::vector<char> placed(formulas.size(), 0);
    while (!ready.empty()) {
        const size_t id = ready.front();
        ready.pop_front();
        placed[id] = 1;
        order.push_back(id);
        for (size_t r : readers[id])
            if (dirty[r] && !placed[r] && --pending[r] == 0) ready.push_back(r);
    }
    // What is left waits on a cycle: each cycle's formulas together, after
    // what they read.
    std::vector<uint32_t> left;
    // Left over: fed formulas that read a cycle, sit in one, or read themselves.
    for (size_t id = 0; id < formulas.size(); ++id)
        if (dirty[id] && !placed[id]) left.push_back((uint32_t)id);
    if (left.empty()) return order;
    std::vector<uint32_t> next;
    // Copies readers into the uint32_t form calc::components takes, returning next, which each
    // call overwrites.
    const auto readers_of = [&](uint32_t id) -> const std::vector<uint32_t>& {
        next.assign(readers[id].begin(), readers[id].end());
        return next;
    };
    for (const std::vector<uint32_t>& group : calc::components(left, readers_of)) {
        // Each group becomes the range [start, end) of its positions in order. A lone formula gets
        // a range only if it reads itself.
        if (cycles && (group.size() > 1 || reads_itself[group[0]])) cycles->emplace_back(order.size(), order.size() + group.size());
        order.insert(order.end(), group.begin(), group.end());
    }
    return order;
}

}  // namespace tp::pkg
