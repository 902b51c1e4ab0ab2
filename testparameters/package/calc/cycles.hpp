// Circular references: the groups of formulas that read each other (found
// without recursion, so that a chain of any length is safe), and their
// results where the workbook asks for iterative calculation.
//
//   std::vector<std::vector<uint32_t>> groups = tp::calc::components(nodes, readers_of);
//   for (const auto& g : groups)
//       if (g.size() > 1 || reads_itself(g[0]))
//           ok = tp::calc::settle(g.size(), iteration, evaluate, current, set, reason);
//
// Iteration starts from the results the cells hold and evaluates the group
// round after round until a round changes nothing. Where programs may part
// (a group of several formulas computes them in an order of its own; a
// program stops once a change is at most the workbook's delta), only what
// every program arrives at is taken: a group of several formulas whose held
// results are already what it computes, one formula whose every change but
// the last exceeds the delta. Anything else is not computed.
#pragma once

#include "package/calc/calc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tp::calc {

// calcPr's iterate, iterateCount and iterateDelta.
struct Iteration {
    bool on = false;
    int count = 100;
    double delta = 0.001;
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

// Iterates a circular group of `members` formulas: `evaluate(i)` gives the
// Outcome of member i from the cells as they stand, `current(i)` the value
// its cell holds, `set(i, value)` stores a new one. True when the group
// settles where every program settles (the results are then held); false
// with `reason` otherwise.
template <class Evaluate, class Current, class Set>
bool settle(size_t members, const Iteration& iteration, Evaluate evaluate, Current current, Set set,
            std::string& reason) {
    if (!iteration.on) {
        reason = "circular reference";
        return false;
    }
    const int rounds = iteration.count;
    if (rounds < 1) {
        reason = "circular reference that iteration does not settle";
        return false;
    }
    if (members > 1) {
        for (size_t i = 0; i < members; ++i) {
            Outcome o = evaluate(i);
            if (!o.computed) {
                reason = o.reason;
                return false;
            }
            if (o.value != current(i)) {
                reason = "circular reference whose results depend on the order of iteration";
                return false;
            }
        }
        return true;
    }
    bool small_change = false;  // the last change was one a program may stop at
    for (int round = 0; round < rounds; ++round) {
        Outcome o = evaluate(0);
        if (!o.computed) {
            reason = o.reason;
            return false;
        }
        const Value was = current(0);
        if (o.value == was) return true;
        if (small_change) break;
        small_change = !(was.kind == Value::Kind::number && o.value.kind == Value::Kind::number &&
                         std::fabs(o.value.number - was.number) > iteration.delta);
        set(0, o.value);
    }
    reason = "circular reference that iteration does not settle";
    return false;
}

}  // namespace tp::calc
