// Circular references: the groups of formulas that read each other (found
// without recursion, so that a chain of any length is safe), and whether a
// group holds results that iteration keeps.
//
//   for (const auto& g : tp::calc::components(nodes, readers_of))
//       if (g.size() > 1 || reads_itself(g[0]))
//           ok = ok && tp::calc::holds_itself(g.size(), evaluate, current);
//
// Where the workbook asks for iterative calculation, office programs start
// from the results the cells hold and evaluate a cycle round after round
// until a round changes nothing (or changes less than the workbook's delta).
// Which results they reach from any other start depends on the order they
// visit the cells in and on which cycles they iterate together (a cycle that
// does not settle takes down those iterated with it), so only a cycle whose
// held results are what it computes is taken, and only where every cycle a
// change feeds is such a cycle and none reads a cycle the change leaves alone.
#pragma once

#include "package/calc/calc.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace tp::calc {

// calcPr's iterate and iterateCount: whether cycles are computed by
// iteration, and in at most how many rounds.
struct Iteration {
    bool on = false;
    int count = 100;
    bool usable() const { return on && count >= 1; }
};

// The strongly connected components of the graph over `nodes` whose edges
// run from a node to each node that reads it (`readers(v)`: the readers of
// v, only those among `nodes` count), each after every component it reads.
template <class Readers>
std::vector<std::vector<uint32_t>> components(const std::vector<uint32_t>& nodes, Readers readers) {
    const size_t n = nodes.size();
    std::vector<std::vector<uint32_t>> next(n);  // edges as positions in `nodes`
    {
        std::vector<std::pair<uint32_t, uint32_t>> at;  // node, position
        at.reserve(n);
        for (uint32_t i = 0; i < n; ++i) at.emplace_back(nodes[i], i);
        std::sort(at.begin(), at.end());
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t w : readers(nodes[i])) {
                auto found = std::lower_bound(at.begin(), at.end(), std::make_pair(w, uint32_t(0)));
                if (found != at.end() && found->first == w) next[i].push_back(found->second);
            }
    }
    // Tarjan's algorithm with an explicit stack of (node, next edge).
    const uint32_t unseen = UINT32_MAX;
    std::vector<uint32_t> index(n, unseen), low(n, 0);
    std::vector<char> on_stack(n, 0);
    std::vector<uint32_t> stack;
    std::vector<std::pair<uint32_t, size_t>> calls;
    std::vector<std::vector<uint32_t>> found_order;  // readers first
    uint32_t counter = 0;
    for (uint32_t root = 0; root < n; ++root) {
        if (index[root] != unseen) continue;
        calls.emplace_back(root, 0);
        while (!calls.empty()) {
            const uint32_t v = calls.back().first;
            size_t& edge = calls.back().second;
            if (edge == 0 && index[v] == unseen) {
                index[v] = low[v] = counter++;
                stack.push_back(v);
                on_stack[v] = 1;
            }
            if (edge < next[v].size()) {
                const uint32_t w = next[v][edge++];
                if (index[w] == unseen)
                    calls.emplace_back(w, 0);
                else if (on_stack[w])
                    low[v] = std::min(low[v], index[w]);
                continue;
            }
            if (low[v] == index[v]) {
                std::vector<uint32_t> group;
                uint32_t w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    on_stack[w] = 0;
                    group.push_back(nodes[w]);
                } while (w != v);
                std::reverse(group.begin(), group.end());
                found_order.push_back(std::move(group));
            }
            calls.pop_back();
            if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[v]);
        }
    }
    std::reverse(found_order.begin(), found_order.end());
    return found_order;
}

// Whether a circular group of `members` formulas holds what it computes:
// `evaluate(i)` gives the Outcome of member i from the cells as they stand,
// `current(i)` the value its cell holds. Every member must compute its held
// value exactly, and none an error: then the first round of any program's
// iteration changes nothing, whatever order it visits the cells in, and the
// iteration ends there.
template <class Evaluate, class Current>
bool holds_itself(size_t members, Evaluate evaluate, Current current) {
    for (size_t i = 0; i < members; ++i) {
        const Outcome o = evaluate(i);
        if (!o.computed || o.value.kind == Value::Kind::error || o.value != current(i)) return false;
    }
    return true;
}

}  // namespace tp::calc
