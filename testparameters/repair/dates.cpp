// Dates stored as ISO 8601 text (cells of type "d"), which the library
// writes as serial numbers: put back as text where the save did not change them.
#include "repair/steps.hpp"

#include "package/dates.hpp"

#include <cmath>
#include <cstdlib>

namespace tp::repair {
namespace {

using pkg::Kind;

}  // namespace

// The cells of type "d" in `before` that the library stored as the number
// `after` holds now: marked in `after` as the same date again, and listed (by
// cell) with their text. Cells whose text the library's reading cannot be
// matched to are counted in after.dates_lost.
std::unordered_map<uint64_t, std::string> kept_dates(const pkg::Sheet& before, pkg::Sheet& after, bool date1904) {
    std::unordered_map<uint64_t, std::string> out;
    for (const auto& kv : before.cells) {
        if (kv.second.kind != Kind::date) continue;
        auto now = after.cells.find(kv.first);
        if (now == after.cells.end() || now->second.kind != Kind::number) continue;
        double serial = 0;
        if (!pkg::iso_serial(kv.second.value, date1904, serial)) {
            ++after.dates_lost;
            continue;
        }
        char* end = nullptr;
        const double stored = std::strtod(now->second.value.c_str(), &end);
        if (end == now->second.value.c_str() || std::fabs(stored - serial) > 1e-8) continue;  // the save wrote it
        out.emplace(kv.first, kv.second.value);
        now->second.kind = Kind::date;
        now->second.value = kv.second.value;
    }
    return out;
}

}  // namespace tp::repair
