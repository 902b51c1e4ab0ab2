// Values by cell key (key(row, column)), kept in a sorted array.
//
// A sheet is patched cell by cell in the order of its keys, so a look-up
// that starts where the last one ended walks the array once: no hashing
// and no node to chase for each of the sheet's cells. Cells out of order
// (files may have them) are still found, by a search.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace tp::pkg {

template <class T>
class CellTable {
public:
    using Entry = std::pair<uint64_t, T>;

    // Adds an entry; settle() must run before the next look-up.
    void put(uint64_t key, T value = T()) { entries_.emplace_back(key, std::move(value)); }

    // Orders the entries by key; of entries put under one key, the last stays.
    void settle() {
        const auto before = [](const Entry& a, const Entry& b) { return a.first < b.first; };
        const auto not_rising = [](const Entry& a, const Entry& b) { return a.first >= b.first; };
        if (std::adjacent_find(entries_.begin(), entries_.end(), not_rising) == entries_.end()) return;
        std::stable_sort(entries_.begin(), entries_.end(), before);
        size_t kept = 0;
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
            if (kept != i) entries_[kept] = std::move(entries_[i]);
            ++kept;
        }
        entries_.erase(entries_.begin() + (std::ptrdiff_t)kept, entries_.end());
    }

    // The value under `key`, or null. `at` carries where the last look-up
    // ended (start at 0): keys asked in rising order cost a step each.
    const T* find(uint64_t key, size_t& at) const { return const_cast<CellTable*>(this)->find(key, at); }
    T* find(uint64_t key, size_t& at) {
        const size_t n = entries_.size();
        size_t lo = 0, hi = std::min(at, n);
        if (hi == 0 || entries_[hi - 1].first < key) {
            // Ahead of the last: gallop, then search the last stride.
            lo = hi;
            size_t step = 1;
            while (hi < n && entries_[hi].first < key) {
                lo = hi + 1;
                hi = lo + step;
                step *= 2;
            }
            hi = std::min(hi, n);
        }
        at = (size_t)(std::lower_bound(entries_.begin() + (std::ptrdiff_t)lo, entries_.begin() + (std::ptrdiff_t)hi,
                                       key, [](const Entry& e, uint64_t k) { return e.first < k; }) -
                      entries_.begin());
        return at < n && entries_[at].first == key ? &entries_[at].second : nullptr;
    }

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace tp::pkg
