// Conversions and the approximate arithmetic of formula values.
#include "package/calc/value.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tp::calc {

namespace {

// The order follows ErrorCode: both functions below convert between codes and positions in this
// array.
const char* const kErrorTexts[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?",
                                   "#NUM!", "#N/A", "#GETTING_DATA", "#SPILL!", "#CALC!"};

// True for whole numbers below 2^53. Negative whole numbers pass too, so callers pass magnitudes.
bool representable_integer(double d) {
    return d < 9007199254740992.0 && std::floor(d) == d;
}

// How many bits of `d` (>= 0, finite) lie below the binary point.
int fraction_bits(double d) {
    // Counts down from the lowest set mantissa bit against the exponent. For example, 0.75 is
    // 1.1b×2^-1: the lowest bit is position 52, so below = (53-52)+1 = 2, matching 0.11b. An exact
    // power of two such as 0.5 has no set fraction bit and gives -exponent, here 1.
    if (d == 0.0) return 0;
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    int exponent = int((bits >> 52) & 0x7ff) - 1023;
    if (exponent >= 52) return 0;
    uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
    int lowest = 53;
    if (fraction) {
        lowest = 1;
        while (!(fraction & 1)) {
            fraction >>= 1;
            ++lowest;
        }
    }
    int below = (53 - lowest) - exponent;
    return below > 0 ? below : 0;
}

// 10^n. Up to 10^22 the powers are exact doubles, which pow gives exactly
// too; the table spares the call on every rounding.
double power_of_ten(int n) {
    static const double exact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    return n >= 0 && n <= 22 ? exact[n] : std::pow(10.0, n);
}

}  // namespace

// The code must be one of the array's values; there is no range check.
const char* error_text(ErrorCode code) { return kErrorTexts[static_cast<int>(code)]; }

bool error_from_text(const std::string& text, ErrorCode& code) {
    for (int i = 0; i < int(sizeof kErrorTexts / sizeof kErrorTexts[0]); ++i)
        if (text == kErrorTexts[i]) {
            code = static_cast<ErrorCode>(i);
            return true;
        }
    return false;
}

// Unlike double ==, two NaN numbers compare equal. Kinds without a payload are equal by kind
// alone.
bool Value::operator==(const Value& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::number: return number == o.number || (std::isnan(number) && std::isnan(o.number));
        case Kind::text: return text == o.text;
        case Kind::boolean: return boolean == o.boolean;
        case Kind::error: return error == o.error;
        default: return true;
    }
}

// Shows at most 15 significant digits, the precision of %.14e.
std::string number_text(double d) {
    if (d == 0.0) return "0";
    if (!std::isfinite(d)) return "#NUM!";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", d);
    const char* e = std::strchr(buf, 'e');
    int exponent = std::atoi(e + 1);
    // For example, 1234567890123456 has exponent 15 and is printed whole rather than as
    // 1.23456789012346E+15.
    if (exponent == 15 && std::floor(d) == d) {
        // Whole numbers below 1E+16 keep all their digits.
        std::snprintf(buf, sizeof buf, "%.0f", d);
        return buf;
    }
    // For example, 1.5e20 prints as mantissa "1.5" and "E+20"; 1e-15 prints as "1E-15".
    if (exponent >= 15 || exponent < -14) {
        // Digits of the mantissa without trailing zeros, then the exponent
        // with at least two digits.
        std::string mantissa(buf, e - buf);
        while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
        if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
        char tail[16];
        std::snprintf(tail, sizeof tail, "E%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return mantissa + tail;
    }
    // Keeps 15 significant digits: 0.1+0.2 has exponent -1, so 15 decimals print
    // "0.300000000000000", trimmed to "0.3".
    int decimals = 14 - exponent;
    if (decimals > 20) decimals = 20;
    std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
    std::string out(buf);
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    // A tiny negative that prints as zero drops its sign.
    if (out == "-0") out = "0";
    return out;
}

namespace {

// Accepts exactly YYYY-MM-DD with years from 1900. The trailing %c must not match, so the count is
// 3. Days are counted with a civil-to-days formula; for example, 1900-03-01 gives 61.
bool parse_iso_date(const std::string& s, double& out) {
    int y, m, d;
    char tail;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1900 || m < 1 || m > 12 || d < 1 || d > days[m - 1] + (m == 2 && leap)) return false;
    // Days from 1899-12-30, which is serial 0 where 1900 is no leap year.
    auto civil = [](int y, int m, int d) {
        y -= m <= 2;
        long era = (y >= 0 ? y : y - 399) / 400;
        long yoe = y - era * 400;
        long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe;
    };
    out = double(civil(y, m, d) - civil(1899, 12, 30));
    return true;
}

}  // namespace

// After trimming spaces and tabs, accepts an ISO date or a number with an optional sign before or
// after '$', grouping, decimals, an exponent and '%'. For example, "-$1,234.5%" gives -12.345.
bool text_number(const std::string& text, double& out) {
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    if (a == b) return false;
    std::string s = text.substr(a, b - a);
    if (parse_iso_date(s, out)) return true;
    std::string digits;
    size_t i = 0;
    bool negative = false, percent = false;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    if (i < s.size() && s[i] == '$') ++i;
    if (!negative && i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    size_t int_start = i, last_group = std::string::npos;
    bool any_digit = false, grouped = false;
    while (i < s.size() && (std::isdigit((unsigned char)s[i]) || s[i] == ',')) {
        if (s[i] == ',') {
            // A thousands separator needs one to three digits before the
            // first and exactly three between the others.
            size_t run = i - (last_group == std::string::npos ? int_start : last_group + 1);
            // "1234,567" fails at the first comma (a run of 4); "12,34" fails after the loop (a
            // last group of 2).
            if (run == 0 || run > 3 || (last_group != std::string::npos && run != 3)) return false;
            last_group = i;
            grouped = true;
        } else {
            digits += s[i];
            any_digit = true;
        }
        ++i;
    }
    if (grouped && i - last_group - 1 != 3) return false;
    if (i < s.size() && s[i] == '.') {
        digits += s[i++];
        while (i < s.size() && std::isdigit((unsigned char)s[i])) {
            digits += s[i++];
            any_digit = true;
        }
    }
    // A lone "." or a sign alone has no digit and is refused.
    if (!any_digit) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        std::string exp = "e";
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) exp += s[j++];
        size_t k = j;
        while (j < s.size() && std::isdigit((unsigned char)s[j])) exp += s[j++];
        // An 'e' without exponent digits, as in "1e", is refused.
        if (j == k) return false;
        digits += exp;
        i = j;
    }
    if (i < s.size() && s[i] == '%') {
        percent = true;
        ++i;
    }
    if (i != s.size()) return false;
    double d = std::strtod(digits.c_str(), nullptr);
    // Overflow such as "1e400" is refused rather than stored as infinity.
    if (!std::isfinite(d)) return false;
    if (percent) d /= 100.0;
    out = negative ? -d : d;
    return true;
}

// Equal within 2^-48 of both magnitudes (16777216 is 2^24). For example, 1 and 1+2^-52 are equal.
// Zero matches only exact zero.
bool approx_equal(double a, double b) {
    const double e48 = 1.0 / (16777216.0 * 16777216.0);
    const double e44 = e48 * 16.0;
    if (a == b) return true;
    if (a == 0.0 || b == 0.0) return false;
    const double d = std::fabs(a - b);
    if (!std::isfinite(d)) return false;
    a = std::fabs(a);
    b = std::fabs(b);
    if (d > a * e44 || d > b * e44) return false;
    // A difference between whole numbers is real: 2^50 and 2^50+1 stay unequal.
    if (representable_integer(d) && representable_integer(a) && representable_integer(b)) return false;
    return d < a * e48 && d < b * e48;
}

double approx_add(double a, double b) {
    // Opposite signs that cancel to within tolerance give exact 0 instead of a residue such as
    // 5.5e-17.
    if (((a < 0.0 && b > 0.0) || (b < 0.0 && a > 0.0)) && approx_equal(a, -b)) return 0.0;
    return a + b;
}

double approx_sub(double a, double b) {
    if (((a < 0.0 && b < 0.0) || (a > 0.0 && b > 0.0)) && approx_equal(a, b)) return 0.0;
    return a - b;
}

double approx_value(double d) {
    if (d == 0.0 || !std::isfinite(d)) return d;
    const double original = d;
    const bool negative = std::signbit(d);
    if (negative) d = -d;
    // Whole numbers and values with at most 11 fraction bits, such as 2.25, are returned
    // untouched.
    if (representable_integer(d) || fraction_bits(d) <= 11) return original;
    int exponent = 14 - int(std::floor(std::log10(d)));
    double scale = power_of_ten(std::abs(exponent));
    if (exponent < 0) d /= scale; else d *= scale;
    if (!std::isfinite(d)) return original;
    d = std::round(d);
    if (exponent < 0) d *= scale; else d /= scale;
    if (!std::isfinite(d)) return original;
    return negative ? -d : d;
}

// Floors after the 15-digit rounding, so 2.9999999999999996 floors to 3.
double approx_floor(double d) { return std::floor(approx_value(d)); }
double approx_ceil(double d) { return std::ceil(approx_value(d)); }

double round_decimal(double d, int places, Rounding mode) {
    if (!std::isfinite(d) || d == 0.0) return d;
    // To a whole number the binary value itself is rounded: 100*1.005
    // (100.49999999999999) gives 100.
    if (places == 0 && mode == Rounding::half_away) return std::round(d);
    const double original = d;
    const bool negative = std::signbit(d);
    if (negative) d = -d;
    // Whole numbers and values from 2^52 up have no decimals to round.
    if (places >= 0 && (d >= 4503599627370496.0 || representable_integer(d))) return original;
    double scale = 0.0;
    if (places != 0) {
        if (places > 0) {
            // No more decimals than the binary exponent leaves room for.
            int exponent;
            std::frexp(d, &exponent);
            // For example, 1000 has frexp exponent 10, leaving room for 43 decimals.
            int room = 52 - (exponent - 1);
            if (room <= 0) return original;
            if (room < places) places = room;
            scale = power_of_ten(places);
            d *= scale;
        } else {
            // Negative places round to tens and up: -2 turns 1250 into 12.5, then 13, then 1300.
            scale = power_of_ten(-places);
            d /= scale;
        }
    }
    switch (mode) {
        // Going through approx_floor, a scaled value of 267.49999999999997 becomes
        // 267.99999999999997 and floors to 268.
        case Rounding::half_away: d = approx_floor(d + 0.5); break;
        case Rounding::up: d = approx_ceil(d); break;
        case Rounding::down: d = approx_floor(d); break;
    }
    if (places != 0) {
        if (places < 0) d *= scale; else d /= scale;
    }
    return negative ? -d : d;
}

// Compensated summation that keeps the newest addend apart so `get` can cancel it exactly. Zeros
// are skipped.
void Sum::add(double x) {
    if (x == 0.0) return;
    if (last_ == 0.0) {
        last_ = x;
        return;
    }
    double t = sum_ + last_;
    if (std::fabs(sum_) >= std::fabs(last_))
        error_ += (sum_ - t) + last_;
    else
        error_ += (last_ - t) + sum_;
    sum_ = t;
    last_ = x;
}

double Sum::get() const {
    // With no pending addend only the running sum and its compensation remain.
    if (last_ == 0.0) return sum_ + error_;
    // A last addend that cancels what came before gives 0, as when adding
    // two numbers; otherwise it is added with compensation too.
    if (approx_equal(sum_ + error_, -last_)) return 0.0;
    double t = sum_ + last_;
    double error = error_;
    if (std::fabs(sum_) >= std::fabs(last_))
        error += (sum_ - t) + last_;
    else
        error += (last_ - t) + sum_;
    return t + error;
}

// Only a-z are changed. Other bytes, including UTF-8 sequences, pass as they are.
std::string upper_ascii(const std::string& s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

namespace {

// The next character of `s` from `i` on, folded to upper case where it is an
// ASCII or Latin-1 letter (UTF-8 decoded).
uint32_t next_folded(const std::string& s, size_t& i) {
    unsigned char c = (unsigned char)s[i++];
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    uint32_t cp = c;
    // The lead byte sets the continuation bytes to read. A stray continuation byte is taken as its
    // own value.
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    cp = extra == 3 ? c & 7 : extra == 2 ? c & 15 : extra == 1 ? c & 31 : c;
    // Decoding stops early at a byte that is not a continuation byte.
    while (extra-- > 0 && i < s.size() && ((unsigned char)s[i] & 0xc0) == 0x80)
        cp = (cp << 6) | ((unsigned char)s[i++] & 0x3f);
    // Latin-1 lower-case letters 0xE0-0xFE, except 0xF7 (the division sign), map to their
    // upper-case forms 32 below.
    if (cp >= 0xe0 && cp <= 0xfe && cp != 0xf7) cp -= 32;
    return cp;
}

}  // namespace

// Compares folded code points in order, so "Params" equals "PARAMS". A string that is a prefix of
// the other sorts first.
int compare_text(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        uint32_t x = next_folded(a, i), y = next_folded(b, j);
        if (x != y) return x < y ? -1 : 1;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace tp::calc
