// The layout of a parameter sheet, as loading reads it and saving writes it:
// the one statement of it, for the module and for the command line (which
// reaches it through the package's private extension module). Plain C++:
// what needs Python's own text rules takes them as arguments.
//
//  * Row 1 holds the header; each row below holds one parameter in the
//    columns Description, Value, Low, Up, Unit, Name, Type (A to G).
//  * A row is empty when its Name cell is None or its str() is blank after
//    strip(); the table ends with a run of more than max_empty_row empty
//    rows (a row missing from the sheet's data is empty).
//  * The Type cell, stripped and lowered, names the variable type that reads
//    the Value, Low and Up cells; an empty Type means "str".
//  * A sheet title stands bare in a cell reference when it is a plain
//    identifier that cannot be read as a cell; otherwise it is quoted.
#pragma once

#include <cstddef>
#include <string>

namespace tp::layout {

constexpr int kColumns = 7;
constexpr int kFirstRow = 2;  // row 1 holds the header
enum Column : int { kDescription = 1, kValue, kLow, kUp, kUnit, kName, kType };
constexpr const char* kHeader[kColumns] = {"Description", "Value", "Low", "Up", "Unit", "Name", "Type"};

// How a variable type reads the Value, Low and Up cells.
enum class Reading {
    Raw,    // "auto": the content itself
    Text,   // "str", "unicode", "string": str(content).strip()
    Bytes,  // "bytes": the same, encoded
    Int,    // int() of the text evaluated
    Float,  // float() of the text
    Bool,   // the text's first letter: t, y or 1 is True
    Eval,   // the text evaluated
};

struct TypeWord {
    const char* text;
    Reading reading;
};
// The vocabulary of the Type column, after strip() and lower(), in the order
// loading tests a type against it.
constexpr TypeWord kTypeWords[] = {
    {"auto", Reading::Raw},   {"unicode", Reading::Text}, {"str", Reading::Text},  {"string", Reading::Text},
    {"bytes", Reading::Bytes}, {"int", Reading::Int},      {"float", Reading::Float}, {"bool", Reading::Bool},
    {"boolean", Reading::Bool}, {"eval", Reading::Eval},
};
constexpr const char* kDefaultType = "str";

// Whether a run of `run` consecutive empty rows ends the table.
constexpr bool ends_table(long long run, long long max_empty_row) { return run > max_empty_row; }

// The table's extent: rows are given in order, each with whether it is
// empty; rows the sheet's data lacks count as empty.
class Extent {
public:
    // `max_empty_row` below 0 ends the table at the first empty row too.
    explicit Extent(long long max_empty_row) : max_empty_(max_empty_row) {}
    // The row `row` (2 and up, increasing) and whether it is empty: true
    // while the table goes on through it, false once the table has ended
    // (before this row, or with it).
    bool take(long long row, bool empty) {
        if (ended_) return false;
        const long long missing = row - next_;
        next_ = row + 1;
        if (missing > 0) run_ += missing;
        if (ends_table(run_, max_empty_)) return !(ended_ = true);
        if (empty) {
            ++run_;
            if (ends_table(run_, max_empty_)) return !(ended_ = true);
            return true;
        }
        run_ = 0;
        return true;
    }
    bool ended() const { return ended_; }

private:
    long long max_empty_;
    long long next_ = kFirstRow;
    long long run_ = 0;
    bool ended_ = false;
};

// Whether `title` (code points) stands bare in a reference: a letter or "_"
// first, then letters, digits and "_" (of any script, as `alnum` and
// `decimal` tell: Python's str.isalnum() and str.isdecimal() of one code
// point), and nothing an office program reads as a cell: A1-style (one to
// three ASCII letters, then digits) or R1C1-style (R, C, R2, C3, R2C3).
template <class Alnum, class Decimal>
bool bare_title(const char32_t* s, size_t n, Alnum alnum, Decimal decimal) {
    if (n == 0) return false;
    if (!(s[0] == U'_' || (alnum(s[0]) && !decimal(s[0])))) return false;
    for (size_t i = 1; i < n; ++i)
        if (!(s[i] == U'_' || alnum(s[i]))) return false;
    auto letter = [](char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); };
    auto digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
    size_t i = 0;
    while (i < n && letter(s[i])) ++i;
    if (i >= 1 && i <= 3 && i < n) {
        size_t j = i;
        while (j < n && digit(s[j])) ++j;
        if (j == n) return false;  // A1, XFD100
    }
    i = 0;
    if (s[i] == U'R' || s[i] == U'r') {
        ++i;
        while (i < n && digit(s[i])) ++i;
    }
    if (i < n && (s[i] == U'C' || s[i] == U'c')) {
        ++i;
        while (i < n && digit(s[i])) ++i;
    }
    return i != n;  // R, C, R2, C3, R2C3 and RC read as cells
}

// `title` as it stands before "!" in a reference: bare, or in single quotes
// with a quote inside doubled.
template <class Alnum, class Decimal>
std::u32string title_in_reference(const std::u32string& title, Alnum alnum, Decimal decimal) {
    if (bare_title(title.data(), title.size(), alnum, decimal)) return title;
    std::u32string out = U"'";
    for (char32_t c : title) {
        if (c == U'\'') out += U'\'';
        out += c;
    }
    out += U'\'';
    return out;
}

}  // namespace tp::layout
