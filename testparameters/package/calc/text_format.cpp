// Number format codes as TEXT applies them: digit placeholders, grouping,
// percent, scientific notation, literal text and sections.
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "package/calc/internal.hpp"

namespace tp::calc {

namespace {

struct Section {
    std::string prefix, suffix;
    int int_zeros = 0, int_places = 0;    // '0' and all placeholders before the point
    // `dec_zeros` is the place of the last '0' after the point, not a count. In "0.0#0#" it is 3
    // of 4 places, so the fourth decimal may be dropped.
    int dec_zeros = 0, dec_places = 0;    // after the point ('0' / all)
    std::string dec_kinds;                // the placeholders after the point
    bool point = false, grouping = false, minus = false;
    // `percent` counts '%' signs; each multiplies the number by 100.
    int percent = 0, scale = 0;           // each trailing ',' divides by 1000
    bool exponent = false, exp_plus = false;
    int exp_zeros = 0;
    // `text` marks an '@' section. `general` marks "General", or a section holding only
    // placeholder-free text.
    bool text = false, general = false;
};

// Throws NotComputed, so a format not handled makes the call not computed rather than producing
// wrong text.
[[noreturn]] void unknown(const std::string& format) { throw NotComputed{"TEXT format \"" + format + "\""}; }

// Scans one section. Literal text before the first placeholder or point goes to `prefix`, and any
// after it to `suffix`. A placeholder after a suffix literal is refused.
Section read_section(const std::string& s, const std::string& format) {
    Section out;
    bool seen_digit = false, in_exponent = false, after_number = false;
    std::string* literal = &out.prefix;
    int commas_pending = 0;
    if (upper_ascii(s) == "GENERAL") {
        out.general = true;
        return out;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        auto add_literal = [&](const std::string& t) {
            if (seen_digit) {
                after_number = true;
                literal = &out.suffix;
            }
            *literal += t;
        };
        // An unclosed quote takes the rest of the section as literal.
        if (c == '"') {
            size_t close = s.find('"', i + 1);
            if (close == std::string::npos) close = s.size();
            add_literal(s.substr(i + 1, close - i - 1));
            i = close;
        } else if (c == '\\') {
            if (i + 1 < s.size()) add_literal(std::string(1, s[++i]));
        } else if (c == '_') {
            ++i;
            add_literal(" ");
        } else if (c == '*') {
            ++i;
        } else if (c == '[') {
            size_t close = s.find(']', i);
            std::string inside = upper_ascii(s.substr(i + 1, close == std::string::npos ? 0 : close - i - 1));
            // Conditions, currency or locale tags and elapsed-time codes are refused. Other
            // bracketed tags, such as colours, are dropped.
            if (!inside.empty() && (inside[0] == '<' || inside[0] == '>' || inside[0] == '=' || inside[0] == '$' ||
                                    inside[0] == 'H' || inside[0] == 'M' || inside[0] == 'S'))
                unknown(format);
            i = close == std::string::npos ? s.size() : close;
        } else if (c == '0' || c == '#' || c == '?') {
            if (after_number) unknown(format);
            if (in_exponent) {
                ++out.exp_zeros;
            } else if (out.point) {
                out.dec_places++;
                out.dec_kinds += c;
                if (c == '0') out.dec_zeros = out.dec_places;
            } else {
                // Commas between integer placeholders turn on grouping, as in "#,##0".
                if (commas_pending) out.grouping = true;
                commas_pending = 0;
                out.int_places++;
                if (c == '0' || c == '?') out.int_zeros++;
            }
            seen_digit = true;
        } else if (c == '.') {
            if (out.point || in_exponent || after_number) unknown(format);
            if (commas_pending) out.scale += commas_pending;
            commas_pending = 0;
            out.point = true;
            seen_digit = true;
        } else if (c == ',') {
            // Commas after integer placeholders stay pending. Before a point or at the end they
            // become scale. A comma after the point, or before any placeholder, is literal.
            if (seen_digit && !out.point) ++commas_pending;
            else add_literal(",");
        } else if (c == '%') {
            ++out.percent;
            add_literal("%");
        } else if ((c == 'E' || c == 'e') && seen_digit && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
            out.exponent = true;
            out.exp_plus = s[i + 1] == '+';
            in_exponent = true;
            ++i;
        } else if (c == '@') {
            out.text = true;
        } else if (std::isalpha((unsigned char)c)) {
            unknown(format);  // dates, times, fractions and words of other formats
        } else {
            if (c == '-') out.minus = true;
            add_literal(std::string(1, c));
        }
    }
    // For example, "#,##0,," gives grouping and scale 2, dividing by a million.
    if (commas_pending) out.scale += commas_pending;
    // A section with nothing to show, such as an empty third section, falls back to General.
    if (!seen_digit && !out.text && out.prefix.empty() && out.suffix.empty()) out.general = true;
    return out;
}

// `x` (>= 0) with `decimals` places, of which only the first 15 significant
// digits are the number's own and the rest zeros, as office programs show
// numbers.
std::string fixed_digits(double x, int decimals) {
    // Takes the 15 significant digits printed by %.14e and places them by the exponent. For
    // example, 1234.5 with 2 decimals gives digits "123450000000000" and exponent 3, so "1234.50".
    // For 0.05 with 3 decimals the exponent is -2: no integer digit is placed, "0" is used, and
    // the fraction is "050".
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", x);
    std::string digits;
    for (const char* p = buf; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') digits += *p;
    int exponent = std::atoi(std::strchr(buf, 'e') + 1);
    if (x == 0.0) exponent = 0;
    std::string integer, fraction;
    for (int k = exponent; k >= 0; --k) {
        int index = exponent - k;
        integer += index < int(digits.size()) && x != 0.0 ? digits[size_t(index)] : '0';
    }
    if (integer.empty()) integer = "0";
    for (int k = 1; k <= decimals; ++k) {
        int index = exponent + k;
        fraction += index >= 0 && index < int(digits.size()) && x != 0.0 ? digits[size_t(index)] : '0';
    }
    return decimals > 0 ? integer + "." + fraction : integer;
}

// Inserts a comma every three digits from the right: "1234567" becomes "1,234,567".
std::string group(const std::string& digits) {
    std::string out;
    int n = int(digits.size());
    for (int i = 0; i < n; ++i) {
        out += digits[i];
        if ((n - 1 - i) % 3 == 0 && i != n - 1) out += ',';
    }
    return out;
}

std::string apply(double x, const Section& f) {
    if (f.general) return f.prefix + number_text(x) + f.suffix;
    // Percent and scale are applied before rounding, so "0%" on 0.125 rounds 12.5.
    for (int k = 0; k < f.percent; ++k) x *= 100.0;
    for (int k = 0; k < f.scale; ++k) x /= 1000.0;
    std::string body;
    if (f.exponent) {
        int e = 0;
        if (x != 0.0) {
            e = int(std::floor(std::log10(x)));
            int step = f.int_places > 0 ? f.int_places : 1;
            // Several integer placeholders give exponents in multiples of them.
            if (step > 1) e = int(std::floor(double(e) / step)) * step; else e -= (f.int_places > 0 ? f.int_places - 1 : 0);
        }
        double m = x / std::pow(10.0, e);
        if (!std::isfinite(m)) m = 0.0;
        m = round_decimal(m, f.dec_places);
        double limit = std::pow(10.0, f.int_places > 0 ? f.int_places : 1);
        // Rounding can reach the next power: 9.96 in "0.0E+0" rounds to 10.0 and becomes 1.0 with
        // the exponent raised by one.
        if (m >= limit) {
            m /= 10.0;
            ++e;
            m = round_decimal(m, f.dec_places);
        }
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", f.dec_places, m);
        body = buf;
        char eb[16];
        // Exponent digits are padded to the count of placeholders after 'E', from 1 to 5.
        std::snprintf(eb, sizeof eb, "%0*d", f.exp_zeros > 0 && f.exp_zeros < 6 ? f.exp_zeros : 1, std::abs(e) % 100000);
        body += std::string("E") + (e < 0 ? "-" : f.exp_plus ? "+" : "") + eb;
        if (!f.point) {
            size_t dot = body.find('.');
            if (dot != std::string::npos) body.erase(dot, body.find('E') - dot);
        }
        return f.prefix + body + f.suffix;
    }
    std::string all = fixed_digits(round_decimal(x, f.dec_places), f.dec_places);
    size_t dot = all.find('.');
    std::string integer = dot == std::string::npos ? all : all.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : all.substr(dot + 1);
    // With no '0' or '?' before the point, a zero integer part disappears: 0.5 in "#.00" gives
    // ".50".
    if (integer == "0" && f.int_zeros == 0) integer.clear();
    while (int(integer.size()) < f.int_zeros) integer.insert(integer.begin(), '0');
    if (f.grouping) integer = group(integer);
    // Optional decimals ('#', '?') drop trailing zeros ('?' keeps their room).
    for (int k = f.dec_places - 1; k >= f.dec_zeros && k < int(fraction.size()); --k) {
        if (fraction[k] != '0') break;
        fraction[k] = f.dec_kinds[k] == '?' ? ' ' : '\0';
    }
    fraction.erase(std::remove(fraction.begin(), fraction.end(), '\0'), fraction.end());
    body = integer;
    if (f.point) body += "." + fraction;
    return f.prefix + body + f.suffix;
}

}  // namespace

std::string format_number(double d, const std::string& format) {
    std::vector<std::string> sections;
    std::string current;
    // Splits sections on ';' outside quotes and backslash escapes, so "\"a;b\"" stays one section.
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '"') {
            size_t close = format.find('"', i + 1);
            if (close == std::string::npos) close = format.size() - 1;
            current += format.substr(i, close - i + 1);
            i = close;
        } else if (c == '\\' && i + 1 < format.size()) {
            current += format.substr(i, 2);
            ++i;
        } else if (c == ';') {
            sections.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    sections.push_back(current);
    if (format.empty()) return "";
    const std::string* chosen = &sections[0];
    bool negative_section = false;
    // A second section, used for negatives, supplies its own signs, so no minus is added below. A
    // third section is used for zero.
    if (d < 0 && sections.size() >= 2) {
        chosen = &sections[1];
        negative_section = true;
    } else if (d == 0 && sections.size() >= 3) {
        chosen = &sections[2];
    }
    Section f = read_section(*chosen, format);
    // An '@' section shows the number as general text between its literals.
    if (f.text) return f.prefix + number_text(d) + f.suffix;
    std::string s = apply(std::fabs(d), f);
    // With the first section a minus is added only if a shown digit is non-zero: -0.001 in "0.00"
    // gives "0.00". General always gets its minus.
    if (d < 0 && !negative_section) {
        // No minus where everything shown rounds to zero.
        bool nonzero = false;
        for (char c : s) nonzero = nonzero || (c >= '1' && c <= '9');
        if (nonzero || f.general) s = "-" + s;
    }
    // Text longer than kMaxText yields an empty string.
    if (s.size() > kMaxText) return std::string();
    return s;
}

}  // namespace tp::calc
