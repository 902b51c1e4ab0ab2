// The values a workbook formula computes with: numbers, texts, booleans,
// errors and blanks, and the conversions between them that office programs
// apply (numbers to text with 15 significant digits, text read as a number in
// arithmetic, the approximate addition and comparison of doubles).
#pragma once

#include <cstdint>
#include <string>

namespace tp::calc {

// The error values a cell can hold, in the order of their numbers in the
// file format's error-type function (#NULL! is 1).
enum class ErrorCode : uint8_t { null_, div0, value, ref, name, num, na, getting_data, spill, calc };

// "#DIV/0!" and the like.
const char* error_text(ErrorCode code);
// The error of that text (exact spelling, upper case as stored); false when
// the text is no error literal.
bool error_from_text(const std::string& text, ErrorCode& code);

struct Value {
    // `unknown` is the value of a formula cell whose result could not be
    // computed: whatever reads it cannot be computed either.
    enum class Kind : uint8_t { blank, number, text, boolean, error, unknown };
    Kind kind = Kind::blank;
    bool boolean = false;
    ErrorCode error = ErrorCode::value;
    double number = 0.0;
    std::string text;

    static Value of_number(double d) { Value v; v.kind = Kind::number; v.number = d; return v; }
    static Value of_text(std::string s) { Value v; v.kind = Kind::text; v.text = std::move(s); return v; }
    static Value of_boolean(bool b) { Value v; v.kind = Kind::boolean; v.boolean = b; return v; }
    static Value of_error(ErrorCode e) { Value v; v.kind = Kind::error; v.error = e; return v; }
    static Value of_unknown() { Value v; v.kind = Kind::unknown; return v; }

    bool operator==(const Value& o) const;
    bool operator!=(const Value& o) const { return !(*this == o); }
};

// Longest text a cell holds; longer results are #VALUE!.
constexpr size_t kMaxText = 32767;

// The number as a formula turns it into text (the "General" format): 15
// significant digits, fixed notation from 1E-14 up to below 1E+15 (at most 20
// decimals; whole numbers up to 1E+16 with all their digits), exponent
// notation (1.5E+20, 3.3E-15) outside.
std::string number_text(double d);

// The number a text reads as in arithmetic: blanks around it, a sign, digits
// with optional thousands separators, a decimal point, an exponent, a leading
// currency sign or a trailing percent sign, or an ISO date (yyyy-mm-dd) as
// its serial number. False when it reads as none of these.
bool text_number(const std::string& text, double& out);

// The addition, subtraction and equality test of office programs: a sum
// whose operands cancel to within about 2^-48 of their size is 0, and
// numbers that close are equal.
bool approx_equal(double a, double b);
double approx_add(double a, double b);
double approx_sub(double a, double b);
// `d` rounded to 15 significant digits where it is not a whole number or a
// short binary fraction, so that 4.35*100 (434.99999999999994) is 435.
double approx_value(double d);
double approx_floor(double d);
double approx_ceil(double d);

// Round half away from zero to `places` decimals (negative: to tens,
// hundreds...), on the number as its decimal form reads.
enum class Rounding { half_away, up, down };
double round_decimal(double d, int places, Rounding mode = Rounding::half_away);

// Compensated (Neumaier) summation as office programs sum ranges and lists;
// a last addend that cancels the sum before it to within approx_equal gives
// 0, so that SUM(1, 1E-16, 1E-16, -1) is 0.
class Sum {
public:
    void add(double x);
    double get() const;

private:
    double sum_ = 0.0, error_ = 0.0, last_ = 0.0;
};

// Upper case of the ASCII letters, the rest as it is.
std::string upper_ascii(const std::string& s);
// Texts compared as formulas compare them: without case (ASCII and the
// Latin-1 letters in UTF-8).
int compare_text(const std::string& a, const std::string& b);

}  // namespace tp::calc
