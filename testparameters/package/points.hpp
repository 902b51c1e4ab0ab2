// Cell positions of one sheet, sorted column by column, for asking which
// of them lie in a block of cells.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tp::pkg {

struct Points {
    std::vector<uint64_t> keys;  // column << 21 | row
    std::vector<size_t> ids;     // parallel to keys when the points carry one
    static uint64_t pack(uint32_t row, uint32_t col) { return ((uint64_t)col << 21) | row; }

    void sort() {
        std::vector<size_t> order(keys.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
        std::vector<uint64_t> k(keys.size());
        std::vector<size_t> v(ids.size());
        for (size_t i = 0; i < order.size(); ++i) {
            k[i] = keys[order[i]];
            if (!ids.empty()) v[i] = ids[order[i]];
        }
        keys.swap(k);
        ids.swap(v);
    }

    // Calls f(index) for every point in the block until f returns true.
    template <class F>
    bool any_in(uint32_t r1, uint32_t c1, uint32_t r2, uint32_t c2, F&& f) const {
        auto it = std::lower_bound(keys.begin(), keys.end(), pack(r1, c1));
        while (it != keys.end()) {
            const uint32_t col = (uint32_t)(*it >> 21), row = (uint32_t)(*it & 0x1fffff);
            if (col > c2) break;
            if (row < r1) {
                it = std::lower_bound(it, keys.end(), pack(r1, col));
            } else if (row > r2) {
                it = std::lower_bound(it, keys.end(), pack(r1, col + 1));
            } else {
                if (f((size_t)(it - keys.begin()))) return true;
                ++it;
            }
        }
        return false;
    }
};

}  // namespace tp::pkg
