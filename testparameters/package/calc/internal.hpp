// What the formula reader, the evaluator and the function library share, and
// nothing outside the calc room uses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "package/calc/calc.hpp"

namespace tp::calc {

// A character of a name, a function name or a reference as formulas write them.
inline bool name_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '\\' ||
           c == '.' || c == '?' || c >= 0x80;
}

// The areas of a reference, in order. Almost every reference has one, which
// is held in place: a formula's reference costs no allocation. A union's
// areas go to the heap, all of them, so that they stay contiguous.
class AreaList {
public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const Area* begin() const { return count_ > 1 ? more_.data() : &first_; }
    const Area* end() const { return begin() + count_; }
    const Area& operator[](size_t i) const { return begin()[i]; }
    void push_back(const Area& a) {
        if (count_ == 0) {
            first_ = a;
        } else {
            if (count_ == 1) more_.assign(1, first_);
            more_.push_back(a);
        }
        ++count_;
    }
    void clear() {
        more_.clear();
        count_ = 0;
    }

private:
    Area first_;
    size_t count_ = 0;
    std::vector<Area> more_;  // every area, where there are two or more
};

// A value on the evaluator's stack: a single value, a reference to cells (a
// union has several areas), an array, or an argument left out.
struct Item {
    enum Kind : uint8_t { value, reference, array, missing };
    Kind kind = value;
    Value v;
    AreaList areas;
    std::shared_ptr<const Matrix> m;

    static Item of(Value x) { Item i; i.v = std::move(x); return i; }
    static Item of_number(double d) { return of(Value::of_number(d)); }
    static Item of_error(ErrorCode e) { return of(Value::of_error(e)); }
    static Item of_text(std::string s);
    static Item of_boolean(bool b) { return of(Value::of_boolean(b)); }
    static Item of_area(const Area& a) { Item i; i.kind = reference; i.areas.push_back(a); return i; }
    static Item of_matrix(Matrix m) { Item i; i.kind = array; i.m = std::make_shared<Matrix>(std::move(m)); return i; }
};

// Thrown where a formula cannot be computed; caught by the evaluator.
struct NotComputed {
    std::string reason;
};

class Eval {
public:
    Eval(const Book& book, NameCache& names, int sheet, uint32_t row, uint32_t column)
        : book(book), names(names), sheet(sheet), row(row), column(column) {}

    Item run(const Program& program, bool shift, int depth);

    // A cell's value; a cell that is not computed stops the evaluation.
    Value cell(int sheet, uint32_t row, uint32_t column);
    // The part of `a` inside its sheet's used range (false when empty).
    bool clip(const Area& a, int sheet, Area& out) const;
    // Every cell of the areas inside the used range, in row order.
    void for_each(const Item& item, const std::function<void(const Value&, uint32_t, uint32_t)>& f);
    // The single value an item gives where one value is wanted: a reference
    // meets the formula's row or column (implicit intersection), an array
    // gives its first element.
    Value scalar(const Item& item);
    // An item as a matrix (a reference read into one, bounded in size).
    std::shared_ptr<const Matrix> matrix(const Item& item);
    void spend(uint64_t cells);

    const Book& book;
    NameCache& names;
    int sheet;
    uint32_t row, column;
    uint64_t budget = 50000000;  // cells an evaluation may read
    Stacks* scratch = nullptr;
};

// Conversions of the function library and the operators. Each returns false
// and sets `error` where the value does not convert.
bool to_number(const Value& v, double& out, ErrorCode& error);
bool to_boolean(const Value& v, bool& out, ErrorCode& error);
std::string to_text(const Value& v);
// -1, 0, 1 as formulas order values: numbers, then texts, then booleans;
// blanks as 0, "" or FALSE against the other side.
int compare_values(const Value& a, const Value& b);

using Function = Item (*)(Eval& e, std::vector<Item>& args);

struct FunctionInfo {
    const char* name;
    int min_args, max_args;
    Function fn;          // null: cannot be computed (volatile or unsupported)
    bool array_args;      // arguments are evaluated as arrays
    const char* blocker;  // the reason, where fn is null
};

const FunctionInfo& function_info(int index);
// The function's result; an argument that fails gives its error.
Item call_function(int index, Eval& e, std::vector<Item>& args);

// A number as TEXT shows it with a format code (0, 0.00, #,##0.0, 0.0E+00,
// 0%, literal text, sections for negatives and zero); formats it does not
// know (dates, times, fractions) are not computed.
std::string format_number(double d, const std::string& format);

// Criteria of SUMIF, COUNTIF...: ">=3", "<>x", "a*", a number.
class Criterion {
public:
    explicit Criterion(const Value& v);
    bool matches(const Value& cell) const;
    bool matches_blank() const { return matches(Value()); }

private:
    enum Op { eq, ne, lt, gt, le, ge } op_ = eq;
    Value operand_;
    std::string text_;  // the operand as written
    bool wildcard_ = false;
    bool number_ = false;
    double n_ = 0.0;
};

}  // namespace tp::calc
