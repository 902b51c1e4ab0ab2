/*
 * Turns an ISO 8601 cell text into a workbook serial number. days_from_civil counts whole days of
 * the proleptic Gregorian calendar. iso_serial parses the text, takes the difference in days from
 * the workbook's epoch and adds the time of day as a fraction of 86400 seconds.
 */
#include "package/dates.hpp"

namespace tp::pkg {
namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
long days_from_civil(long y, long m, long d) {
    // Counting years from March puts the leap day last, so the day of the year needs no leap test.
    // Eras of 400 years (146097 days) keep the division right for negative years.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

}  // namespace

bool iso_serial(const std::string& s, bool date1904, double& out) {
    size_t i = 0;
    auto digits = [&](size_t n, long& v) {
        if (i + n > s.size()) return false;
        v = 0;
        for (size_t k = 0; k < n; ++k) {
            const char ch = s[i + k];
            if (ch < '0' || ch > '9') return false;
            v = v * 10 + (ch - '0');
        }
        i += n;
        return true;
    };
    // Steps past `ch` only when it is the next character.
    auto sep = [&](char ch) { return i < s.size() && s[i] == ch && ++i; };
    long y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    double fraction = 0;
    bool has_date = false, has_time = false;
    if (s.size() >= 10 && s[4] == '-') {
        if (!digits(4, y) || !sep('-') || !digits(2, mo) || !sep('-') || !digits(2, d)) return false;
        if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
        has_date = true;
    }
    sep('T');
    if (i < s.size() && s[i] != 'Z') {
        if (!digits(2, h) || !sep(':') || !digits(2, mi)) return false;
        if (sep(':')) {
            if (!digits(2, sec)) return false;
            if (sep('.')) {
                size_t start = i;
                double scale = 0.1;
                // At most three fraction digits are read; a fourth leaves text over and fails the
                // final check.
                for (; i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
                    fraction += (s[i] - '0') * scale;
                if (i == start) return false;
            }
        }
        if (h > 23 || mi > 59 || sec > 59) return false;
        has_time = true;
    }
    sep('Z');
    if (i != s.size() || (!has_date && !has_time)) return false;
    // For "12:30" this is (43200+1800)/86400 = 0.5208…; a time alone is returned as that fraction.
    const double time = (h * 3600 + mi * 60 + sec + fraction) / 86400.0;
    if (!has_date) {
        out = time;
        return true;
    }
    // Day 0 is 1899-12-30 or 1904-01-01. Counted from 1899-12-30, 1900-02-28 is 60 and becomes 59
    // on the next line, while 1900-03-01 stays 61.
    long days = days_from_civil(y, mo, d) - (date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30));
    if (!date1904 && days > 0 && days <= 60) days -= 1;  // the 1900 calendar's 29 February
    out = (double)days + time;
    return true;
}

}  // namespace tp::pkg
