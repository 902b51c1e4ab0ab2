/*
 * Puts one class's member rows into namespace order and rejects rows that share a position.
 */
#include "pyobj/members.hpp"

namespace tp {

// Sorts a copy, so rows_ keeps its registration order. After sorting, equal positions sit next to
// each other, so comparing each row with the previous one finds any duplicate. Example: positions
// 20, 10, 10 sort to 10, 10, 20, and the second 10 raises.
std::vector<const Member*> MemberTable::in_order() const {
    std::vector<std::pair<int, const Member*>> rows = rows_;
    std::sort(rows.begin(), rows.end(),
              [](const std::pair<int, const Member*>& a, const std::pair<int, const Member*>& b) {
                  return a.first < b.first;
              });
    std::vector<const Member*> out;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i && rows[i].first == rows[i - 1].first) {
            PyErr_Format(PyExc_SystemError, "%s: members %s and %s share position %d", cls_, rows[i - 1].second->name,
                         rows[i].second->name, rows[i].first);
            raise();
        }
        out.push_back(rows[i].second);
    }
    return out;
}

}  // namespace tp
