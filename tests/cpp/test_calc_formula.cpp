// The formula evaluator: reading and precedence, coercions, the odd cases of
// office arithmetic, references of every form, defined names, what is not
// computed, and bad input.
#include <string>
#include <vector>

#include "package/calc/recalc.hpp"
#include "unit.hpp"

using namespace tp::calc;

namespace {

// One row of a table: a formula and the shown form it must give, in the prefixes that show
// produces.
struct Expect {
    const char* formula;
    const char* want;  // "n:4", "s:text", "b:TRUE", "e:#N/A", "x:reason part" (not computed)
};

// S: A1..A3 1 2 3, B1..B3 TRUE "4" blank-less text, C1 0.1, D1..D3 1 2 3 with
// E1 "one", E2 blank, E3 "three"; F1..F3 10 20 30. Params: B1..B5 5 6 7 8 9.
// 'My Sheet'!A1 42.
Model& book() {
    // Beyond the listed cells, S!A10 holds #DIV/0!, which any whole-column read of A meets. Local
    // is defined twice, on Params (sheet 1) as 100 and workbook-wide as 1, and Loop refers to
    // itself.
    static Model m = [] {
        Model b;
        int s = b.add_sheet("S");
        int p = b.add_sheet("Params");
        int my = b.add_sheet("My Sheet");
        for (uint32_t r = 0; r < 3; ++r) {
            b.set_value(s, r, 0, Value::of_number(r + 1.0));
            b.set_value(s, r, 3, Value::of_number(r + 1.0));
            b.set_value(s, r, 5, Value::of_number(10.0 * (r + 1)));
        }
        b.set_value(s, 0, 1, Value::of_boolean(true));
        b.set_value(s, 1, 1, Value::of_text("4"));
        b.set_value(s, 2, 1, Value::of_text("x"));
        b.set_value(s, 0, 2, Value::of_number(0.1));
        b.set_value(s, 0, 4, Value::of_text("one"));
        b.set_value(s, 2, 4, Value::of_text("three"));
        b.set_value(s, 9, 0, Value::of_error(ErrorCode::div0));
        for (uint32_t r = 0; r < 5; ++r) b.set_value(p, r, 1, Value::of_number(5.0 + r));
        b.set_value(my, 0, 0, Value::of_number(42));
        b.add_name({"Rate", -1, "0.95"});
        b.add_name({"Supply", -1, "Params!$B$1:$B$5"});
        b.add_name({"RowValue", -1, "Params!$B1"});
        b.add_name({"Local", 1, "100"});
        b.add_name({"Local", -1, "1"});
        b.add_name({"Loop", -1, "Loop+1"});
        return b;
    }();
    return m;
}

// Gives the same prefixes as Expect::want. A blank result shows as "blank".
std::string show(const Outcome& o) {
    if (!o.computed) return "x:" + o.reason;
    const Value& v = o.value;
    switch (v.kind) {
        case Value::Kind::number: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "n:%.17g", v.number);
            return buf;
        }
        case Value::Kind::text: return "s:" + v.text;
        case Value::Kind::boolean: return v.boolean ? "b:TRUE" : "b:FALSE";
        case Value::Kind::error: return std::string("e:") + error_text(v.error);
        default: return "blank";
    }
}

// A number wanted as "n:" with %.17g, or as written ("n:3.3" matches 3.3).
bool same(const std::string& got, const std::string& want) {
    // Numbers compare by value, so "n:0.5" matches the 17-digit text of 0.5. For not-computed
    // results the wanted text need only appear inside the reason.
    if (got == want) return true;
    if (want.compare(0, 2, "n:") == 0 && got.compare(0, 2, "n:") == 0)
        return std::strtod(got.c_str() + 2, nullptr) == std::strtod(want.c_str() + 2, nullptr);
    if (want.compare(0, 2, "x:") == 0 && got.compare(0, 2, "x:") == 0)
        return got.find(want.substr(2)) != std::string::npos;
    return false;
}

// The default cell is sheet S, row index 2, column index 9, so ROW() gives 3 and RowValue reads
// row 3. One Evaluator serves the whole table.
void check_table(const std::vector<Expect>& table, int sheet = 0, uint32_t row = 2, uint32_t column = 9) {
    Evaluator e(book());
    for (const Expect& x : table) {
        std::string got = show(e.evaluate(x.formula, sheet, row, column));
        // Every failing row is reported with its formula and result, and the table goes on to the
        // next row.
        if (!same(got, x.want)) ::unit::fail(__FILE__, __LINE__, std::string(x.formula) + " gives " + got + ", not " + x.want);
    }
}

}  // namespace

// Unary minus binds tighter than ^, so -2^2 is 4. ^ groups from the left, so 2^3^2 is 64. & binds
// looser than +, so 1&2+3 joins "1" and "5".
TEST(calc_precedence_and_literals) {
    // An array literal outside a function gives its top-left element. The _xlfn. and _xlws.
    // prefixes are dropped before the function is looked up.
    check_table({
        {"2+3*4", "n:14"}, {"(2+3)*4", "n:20"}, {"-2^2", "n:4"}, {"2^3^2", "n:64"}, {"2^-1", "n:0.5"},
        {"5%", "n:0.05"}, {"-5%*2", "n:-0.1"}, {"1&2+3", "s:15"}, {"1+2=3", "b:TRUE"}, {"1+2&3", "s:33"},
        {"10/4/5", "n:0.5"}, {"\"a\"\"b\"", "s:a\"b"}, {"TRUE", "b:TRUE"}, {"true()", "b:TRUE"},
        {"#N/A", "e:#N/A"}, {"#div/0!", "e:#DIV/0!"}, {"{1,2;3,4}", "n:1"}, {"SUM({1,2;3,4})", "n:10"},
        {"=1+1", "n:2"}, {" 1 + 1 ", "n:2"}, {"1E3+.5", "n:1000.5"}, {"--\"3\"", "n:3"},
        {"_xlfn.IFS(FALSE,1,TRUE,2)", "n:2"}, {"_xlfn._xlws.SORT(1)", "x:unknown function SORT"},
        {"_xlfn.SINGLE(S!A1:A3)", "n:3"},
    });
}

// Text with spaces like " 3 " coerces to a number, but empty text does not. Blank E2 acts as 0 or
// "" by context. Text comparisons ignore case, and any number sorts below any text, which sorts
// below any boolean.
TEST(calc_coercions_and_odd_cases) {
    // Of two operands the left one's failure wins: "a"*S!A10 is #VALUE! while S!A10*"a" is
    // #DIV/0!. Sums and differences that cancel to within a few units of the last bit give 0. SUM
    // totals exactly where a chain of + does not, and text forms of numbers keep 15 significant
    // digits, going to exponent form outside the ranges shown.
    check_table({
        {"\" 3 \"+1", "n:4"}, {"\"\"+1", "e:#VALUE!"}, {"\"abc\"+1", "e:#VALUE!"}, {"TRUE+TRUE", "n:2"},
        {"S!E2+1", "n:1"}, {"S!E2&\"x\"", "s:x"}, {"OR(S!E2)", "e:#VALUE!"}, {"S!E2", "n:0"},
        {"\"a\"=\"A\"", "b:TRUE"}, {"\"a\"<\"B\"", "b:TRUE"}, {"1<\"a\"", "b:TRUE"}, {"\"a\"<TRUE", "b:TRUE"},
        {"#N/A+#DIV/0!", "e:#N/A"}, {"1/0+NA()", "e:#DIV/0!"}, {"\"a\"+#N/A", "e:#N/A"}, {"\"a\"*S!A10", "e:#VALUE!"}, {"S!A10*\"a\"", "e:#DIV/0!"},
        {"-\"a\"+NA()", "e:#VALUE!"},
        {"1*(0.1+0.2-0.3)", "n:0"}, {"0.1+0.2-0.3", "n:0"}, {"1+2^-48-1", "n:3.5527136788005009e-15"},
        {"1+2^-49-1", "n:0"}, {"0.1+0.2=0.3", "b:TRUE"}, {"0.1+0.2>0.3", "b:FALSE"}, {"1+2^-49=1", "b:TRUE"},
        {"MOD(0.1*3,0.1)", "n:0"}, {"INT(4.35*100)", "n:435"}, {"INT(-4.35*100)", "n:-435"},
        {"ROUND(1.005,2)", "n:1.01"}, {"ROUND(2.675,2)", "n:2.68"}, {"ROUND(-2.5,0)", "n:-3"}, {"ROUND(100*1.005,0)", "n:100"},
        {"ROUND(1234.5678,-2)", "n:1200"}, {"ROUNDUP(2.0000001,0)", "n:3"}, {"TRUNC(4.35*100)", "n:435"},
        {"TEXT(0.125,\"0.00\")", "s:0.13"}, {"TEXT(-0.125,\"0.00\")", "s:-0.13"},
        {"TEXT(1234567.891,\"#,##0.0\")", "s:1,234,567.9"}, {"TEXT(0.000123,\"0.0E+00\")", "s:1.2E-04"},
        {"TEXT(0.5,\"0%\")", "s:50%"}, {"TEXT(-3,\"0;(0)\")", "s:(3)"}, {"TEXT(45000,\"yyyy-mm-dd\")", "x:TEXT format"},
        {"(0.1+0.2)&\"\"", "s:0.3"}, {"1/3&\"\"", "s:0.333333333333333"}, {"1E+20&\"\"", "s:1E+20"},
        {"1E-10/3&\"\"", "s:0.00000000003333333333"}, {"1E-15/3&\"\"", "s:3.33333333333333E-16"},
        {"123456789012345678&\"\"", "s:1.23456789012346E+17"}, {"1234567890123456&\"\"", "s:1234567890123456"},
        {"SUM(0.1,0.2,0.3)", "n:0.6"}, {"0.1+0.2+0.3", "n:0.60000000000000009"}, {"SUM(1,1E-16,1E-16,-1)", "n:0"},
        {"SUM(1E+16,1,-1E+16)", "n:0"}, {"SUM(1,2^-48,-1)", "n:3.5527136788005009e-15"},
        {"0^0", "e:#NUM!"}, {"(-8)^(1/3)", "e:#NUM!"}, {"1E+300*1E+300", "e:#NUM!"}, {"SQRT(-1)", "e:#NUM!"},
        {"ISNUMBER(TRUE)", "b:FALSE"}, {"SUM(S!A1:B3)", "n:6"}, {"COUNT(S!A1:B3)", "n:3"},
        {"SUM(TRUE,2)", "n:3"}, {"SUM(\"3\",2)", "n:5"}, {"AVERAGE(S!A1:B3)", "n:2"},
        {"\"abc\"&TRUE", "s:abcTRUE"}, {"AND(\"TRUE\")", "e:#VALUE!"}, {"IF(\"TRUE\",1,2)", "n:1"},
        {"IF(\"a\",1,2)", "e:#VALUE!"}, {"IF(1,,2)", "n:0"}, {"IF(0,1)", "b:FALSE"},
    });
}

// SUM(S!2:2) is A2 2 + D2 2 + F2 20 = 24, since the text "4" in B2 is skipped inside a range.
// SUM(S!A:A) meets the #DIV/0! in A10. The space intersects S!A1:A3 with S!A2:D2 to leave A2, so
// the sum is 2.
TEST(calc_references_names_and_functions) {
    // S:Params!B1:B2 skips S's TRUE and "4" and adds Params' 5 and 6 to get 11. Local resolves to
    // the workbook value 1 on sheet S. COUNTIF(S!A:A,"") counts 1048576 rows less the 4 filled
    // ones. SUMPRODUCT gives 1*10+2*20+3*30 = 140.
    check_table({
        {"S!A1+S!$A$2+$A$3", "n:6"}, {"SUM(S!A:A)", "e:#DIV/0!"}, {"SUM(S!D:D)", "n:6"}, {"SUM(S!2:2)", "n:24"},
        {"'My Sheet'!A1", "n:42"}, {"'my sheet'!A1+1", "n:43"}, {"SUM(S:Params!A1)", "n:1"},
        {"SUM(S:Params!B1:B2)", "n:11"}, {"SUM(S!A1:A3 S!A2:D2)", "n:2"}, {"SUM((S!A1,S!A3))", "n:4"},
        {"S!A1:A3 S!D1:D3", "e:#NULL!"}, {"SUM(S!A1:INDEX(S!A1:A3,2))", "n:3"}, {"Nowhere!A1", "e:#REF!"},
        {"Rate*100", "n:95"}, {"SUM(Supply)", "n:35"}, {"RowValue", "n:7"}, {"Local", "n:1"},
        {"Params!Local", "n:100"}, {"Undefined+1", "x:name UNDEFINED not defined"},
        {"Loop", "x:circular"}, {"S!A2:A3", "n:3"}, {"S!A1:A3*2", "n:6"}, {"SUMPRODUCT(S!A1:A3,S!F1:F3)", "n:140"},
        {"SUMPRODUCT((S!A1:A3>1)*S!F1:F3)", "n:50"}, {"SUMIF(S!A1:A3,\">=2\",S!F1:F3)", "n:50"},
        {"SUMIFS(S!F1:F3,S!A1:A3,\"<>2\",S!E1:E3,\"t*\")", "n:30"}, {"COUNTIF(S!E1:E3,\"?n*\")", "n:1"},
        {"COUNTIF(S!E1:E3,\"\")", "n:1"}, {"COUNTIF(S!A:A,\"\")", "n:1048572"}, {"COUNTBLANK(S!E1:E3)", "n:1"},
        {"COUNTIFS(S!A1:A3,\">1\",S!F1:F3,\"<30\")", "n:1"}, {"AVERAGEIF(S!A1:A3,\"<3\")", "n:1.5"},
        {"COUNTIF(S!E1:E3,\"~*\")", "n:0"}, {"COUNTA(S!A1:E3)", "n:12"}, {"MEDIAN(S!F1:F3,1)", "n:15"},
        {"VLOOKUP(2,S!D1:E3,2,FALSE)", "n:0"}, {"VLOOKUP(2,S!D1:E3,2,FALSE)&\"\"", "s:"},
        {"VLOOKUP(2.5,S!D1:F3,3)", "n:20"}, {"VLOOKUP(9,S!D1:F3,3,FALSE)", "e:#N/A"},
        {"VLOOKUP(1,S!D1:F3,4,FALSE)", "e:#REF!"}, {"HLOOKUP(2,{1,2,3;4,5,6},2,FALSE)", "n:5"},
        {"MATCH(\"THREE\",S!E1:E3,0)", "n:3"}, {"MATCH(2.5,S!D1:D3)", "n:2"}, {"MATCH(25,{30,20,10},-1)", "n:1"},
        {"INDEX(S!D1:F3,2,3)", "n:20"}, {"INDEX({1,2;3,4},2,1)", "n:3"}, {"CHOOSE(2,\"a\",\"b\")", "s:b"},
        {"_xlfn.XLOOKUP(2,S!D1:D3,S!F1:F3)", "n:20"}, {"_xlfn.XLOOKUP(9,S!D1:D3,S!F1:F3,\"none\")", "s:none"},
        {"_xlfn.XLOOKUP(2.5,S!D1:D3,S!F1:F3,,-1)", "n:20"}, {"_xlfn.XLOOKUP(2.5,S!D1:D3,S!F1:F3,,1)", "n:30"},
        {"_xlfn.XLOOKUP(\"t*\",S!E1:E3,S!F1:F3,,2)", "n:30"}, {"_xlfn.XLOOKUP(1,S!D1:D3,S!D1:D3,,0,-1)", "n:1"},
        {"_xlfn.TEXTJOIN(\"-\",TRUE,S!E1:E3,\"z\")", "s:one-three-z"}, {"_xlfn.CONCAT(S!A1:A3)", "s:123"},
        {"CONCATENATE(\"a\",1.5,S!E1)", "s:a1.5one"}, {"MID(\"Hello\",2,3)", "s:ell"}, {"LEFT(\"Hello\")", "s:H"},
        {"RIGHT(\"Hello\",2)", "s:lo"}, {"LEN(\"h\xc3\xa9llo\")", "n:5"}, {"TRIM(\"  a   b \")", "s:a b"},
        {"SUBSTITUTE(\"aaa\",\"a\",\"b\",2)", "s:aba"}, {"FIND(\"l\",\"Hello\",4)", "n:4"}, {"FIND(\"L\",\"Hello\")", "e:#VALUE!"},
        {"SEARCH(\"L*o\",\"Hello\")", "n:3"}, {"UPPER(\"ab\")&LOWER(\"CD\")", "s:ABcd"}, {"EXACT(\"a\",\"A\")", "b:FALSE"},
        {"VALUE(\"1,234.5\")", "n:1234.5"}, {"VALUE(\"50%\")", "n:0.5"}, {"VALUE(\"x\")", "e:#VALUE!"},
        {"ISBLANK(S!E2)", "b:TRUE"}, {"ISERR(NA())", "b:FALSE"}, {"ISNA(NA())", "b:TRUE"}, {"ISTEXT(S!E1)", "b:TRUE"},
        {"ISLOGICAL(S!B1)", "b:TRUE"}, {"IFERROR(1/0,\"z\")", "s:z"}, {"IFNA(NA(),1)", "n:1"}, {"_xlfn.XOR(TRUE,TRUE)", "b:FALSE"},
        {"AND(S!A1:A3)", "b:TRUE"}, {"NOT(0)", "b:TRUE"}, {"MROUND(10,3)", "n:9"}, {"MROUND(-10,3)", "e:#NUM!"},
        {"CEILING(-2.5,1)", "n:-2"}, {"FLOOR(2.5,-1)", "e:#NUM!"}, {"ATAN2(1,1)*4", "n:3.1415926535897931"},
        {"LOG(8,2)", "n:3"}, {"MOD(-1,3)", "n:2"}, {"MOD(5,0)", "e:#DIV/0!"}, {"SIGN(-3)", "n:-1"}, {"ROW()", "n:3"},
        {"COLUMN(S!C5)", "n:3"}, {"ROWS(S!A1:C7)", "n:7"}, {"PI()", "n:3.1415926535897931"},
    });
}

// Volatile or outside-the-book functions, links to other workbooks, structured references, spills
// and text that does not parse are all left not computed. The wanted part of each reason names the
// cause.
TEST(calc_not_computed_with_reasons) {
    // Each reason must contain the text after "x:", so "')' expected" matches whatever else the
    // reason says.
    check_table({
        {"INDIRECT(\"A1\")", "x:INDIRECT"}, {"NOW()", "x:NOW"}, {"1+TODAY()", "x:TODAY"}, {"RAND()", "x:RAND"},
        {"RANDBETWEEN(1,2)", "x:RANDBETWEEN"}, {"OFFSET(S!A1,1,1)", "x:OFFSET"}, {"CELL(\"row\")", "x:CELL"},
        {"INFO(\"os\")", "x:INFO"}, {"FOO(1)", "x:unknown function FOO"}, {"[1]Sheet1!A1", "x:another workbook"},
        {"SUM([2]S!A1:A3)", "x:another workbook"}, {"'[Book.xlsx]S'!A1", "x:another workbook"},
        {"Table1[Col]", "x:structured reference Table1[Col]"}, {"SUM(Table1[[#This Row],[A]])", "x:structured reference"},
        {"S!A1#", "x:spill"}, {"1+", "x:formula ends too early"}, {"(1", "x:')' expected"}, {"\"abc", "x:unclosed string"},
        {"1 2", "x:unexpected text"}, {"SUM(1", "x:')' expected"}, {"", "x:empty"}, {"{1,2;3}", "x:array rows"},
        {"IF()", "x:IF with 0 arguments"}, {"'S!A1", "x:unclosed quote"}, {"#BOGUS!", "x:unknown error"},
    });
}

TEST(calc_bad_input_is_bounded) {
    Evaluator e(book());
    // 8,192 characters with 64 levels of nesting.
    std::string f(64, '(');
    f += "1";
    while (f.size() < 8192 - 64 - 2) f += "+1";
    f += std::string(64, ')');
    Outcome o = e.evaluate(f, 0, 0, 9);
    CHECK(o.computed);
    // Taking away the 128 parens and the leading 1 leaves 4031 "+1" pairs, so the sum wanted is
    // 4032.
    CHECK_EQ(o.value.number, double((f.size() - 128 - 1) / 2 + 1));
    // Deeper than the bound: not computed, no stack overflow.
    std::string deep(5000, '(');
    deep += "1" + std::string(5000, ')');
    o = e.evaluate(deep, 0, 0, 9);
    CHECK(!o.computed && o.reason.find("nests deeper") != std::string::npos);
    // A chain of 100000 unary minus signs is also refused, not evaluated to a sign.
    std::string signs(100000, '-');
    o = e.evaluate(signs + "1", 0, 0, 9);
    CHECK(!o.computed);
    // Texts end at 32,767 characters.
    check_table({
        {"LEN(REPT(\"a\",32767))", "n:32767"}, {"REPT(\"a\",32768)", "e:#VALUE!"}, {"REPT(\"ab\",1E+300)", "e:#VALUE!"},
        {"REPT(\"a\",32767)&\"b\"", "e:#VALUE!"}, {"LEN(_xlfn.CONCAT(REPT(\"a\",30000),REPT(\"b\",2767)))", "n:32767"},
        {"CONCATENATE(REPT(\"a\",30000),REPT(\"b\",2768))", "e:#VALUE!"}, {"SUBSTITUTE(REPT(\"a\",30000),\"a\",\"bb\")", "e:#VALUE!"},
        {"LEN(TEXT(1E+300,\"0\"))", "n:301"}, {"LEN(TEXT(1E+300,\"0.00\"))", "n:304"},
    });
}

// Every function, with an error in each argument position in turn: a result,
// never a crash or an exception, and that error wherever the function does
// not look past it.
TEST(calc_errors_in_every_argument_position) {
    // Each entry is a function name followed by valid arguments. Each argument in turn is replaced
    // by 1/0.
    const std::vector<std::vector<const char*>> calls = {
        {"SUM", "1", "2"}, {"PRODUCT", "2", "3"}, {"AVERAGE", "1", "2"}, {"MIN", "1", "2"}, {"MAX", "1", "2"},
        {"MEDIAN", "1", "2"}, {"ROUND", "1.5", "0"}, {"ROUNDUP", "1.5", "0"}, {"ROUNDDOWN", "1.5", "0"},
        {"MROUND", "5", "2"}, {"INT", "1.5"}, {"TRUNC", "1.5", "0"}, {"ABS", "1"}, {"SIGN", "1"}, {"SQRT", "4"},
        {"POWER", "2", "3"}, {"EXP", "1"}, {"LN", "1"}, {"LOG", "8", "2"}, {"LOG10", "10"}, {"MOD", "5", "3"},
        {"SIN", "1"}, {"COS", "1"}, {"TAN", "1"}, {"ASIN", "0"}, {"ACOS", "0"}, {"ATAN", "0"}, {"ATAN2", "1", "1"},
        {"DEGREES", "1"}, {"RADIANS", "1"}, {"CEILING", "2.5", "1"}, {"FLOOR", "2.5", "1"}, {"AND", "TRUE", "1"},
        {"OR", "TRUE", "1"}, {"XOR", "TRUE", "1"}, {"NOT", "TRUE"}, {"CONCATENATE", "\"a\"", "\"b\""},
        {"CONCAT", "\"a\"", "\"b\""}, {"TEXTJOIN", "\"-\"", "TRUE", "\"b\""}, {"LEFT", "\"abc\"", "1"},
        {"RIGHT", "\"abc\"", "1"}, {"MID", "\"abc\"", "1", "1"}, {"LEN", "\"abc\""}, {"UPPER", "\"a\""},
        {"LOWER", "\"A\""}, {"TRIM", "\"a\""}, {"SUBSTITUTE", "\"a\"", "\"a\"", "\"b\"", "1"}, {"FIND", "\"a\"", "\"a\"", "1"},
        {"SEARCH", "\"a\"", "\"a\"", "1"}, {"REPT", "\"a\"", "2"}, {"EXACT", "\"a\"", "\"a\""}, {"VALUE", "\"1\""},
        {"TEXT", "1", "\"0\""}, {"VLOOKUP", "2", "S!D1:F3", "2", "FALSE"}, {"HLOOKUP", "2", "{1,2;3,4}", "2", "FALSE"},
        {"MATCH", "2", "S!D1:D3", "0"}, {"INDEX", "S!D1:F3", "1", "1"}, {"SUMIF", "S!A1:A3", "\">1\"", "S!F1:F3"},
        {"COUNTIF", "S!A1:A3", "\">1\""}, {"SUMIFS", "S!F1:F3", "S!A1:A3", "\">1\""}, {"AVERAGEIF", "S!A1:A3", "\">1\""},
        {"COUNTIFS", "S!A1:A3", "\">1\""}, {"SUMPRODUCT", "S!A1:A3", "S!F1:F3"}, {"CHOOSE", "1", "2", "3"},
        {"IF", "TRUE", "1", "2"}, {"IFS", "TRUE", "1"}, {"XLOOKUP", "2", "S!D1:D3", "S!F1:F3"}, {"LARGE", "S!A1:A3", "1"},
        {"QUOTIENT", "7", "2"}, {"COUNT", "1", "2"}, {"COUNTA", "1", "2"}, {"ISNUMBER", "1"}, {"IFERROR", "1", "2"},
        {"IFNA", "1", "2"}, {"N", "1"}, {"T", "\"a\""}, {"ROWS", "S!A1:A3"}, {"EVEN", "1"}, {"ODD", "1"}, {"FACT", "3"},
        {"CHAR", "65"}, {"CODE", "\"A\""}, {"PROPER", "\"ab\""}, {"SWITCH", "1", "1", "2"},
    };
    // Functions that read an argument without passing its error on, by
    // position (1-based).
    auto absorbs = [](const std::string& f, size_t k) {
        // Counting and type-testing functions take an error as a value to inspect. IFERROR and
        // IFNA absorb it in either position.
        if (f == "COUNT" || f == "COUNTA" || f == "ISNUMBER" || f == "N" || f == "T" || f == "ROWS") return true;
        if (f == "IFERROR" || f == "IFNA") return true;
        // For IF and CHOOSE only the third position is absorbed: IF(TRUE,1,1/0) never takes the
        // false branch, and CHOOSE(1,2,1/0) picks the second argument.
        if (f == "CHOOSE" || f == "IF") return k == 3 || (f == "CHOOSE" && k == 3);
        // An error as a criterion looks for cells holding that error.
        if (f == "SUMIF" || f == "COUNTIF" || f == "AVERAGEIF" || f == "COUNTIFS") return k == 2;
        // The third argument of SUMIFS is its first criterion.
        if (f == "SUMIFS") return k == 3;
        return false;
    };
    Evaluator e(book());
    for (const auto& call : calls) {
        for (size_t k = 1; k < call.size(); ++k) {
            std::string f = std::string(call[0]) + "(";
            // For {"ROUND","1.5","0"} with k = 2, the call is "ROUND(1.5,1/0)".
            for (size_t j = 1; j < call.size(); ++j) f += std::string(j > 1 ? "," : "") + (j == k ? "1/0" : call[j]);
            f += ")";
            Outcome o = e.evaluate(f, 0, 2, 9);
            // A call that is not computed fails outright and the rest of the check is skipped.
            if (!o.computed) {
                ::unit::fail(__FILE__, __LINE__, f + " not computed: " + o.reason);
                continue;
            }
            // Where the position is not absorbed, the result must be exactly #DIV/0!, the error
            // from 1/0.
            if (!absorbs(call[0], k) && !(o.value.kind == Value::Kind::error && o.value.error == ErrorCode::div0))
                ::unit::fail(__FILE__, __LINE__, f + " gives " + show(o) + ", not #DIV/0!");
        }
    }
}

TEST(calc_reads_gives_the_cells_a_formula_reads) {
    Model& m = book();
    NameCache names;
    std::vector<Area> areas;
    Program p = compile("SUM(Supply)+RowValue+S!A:A+'My Sheet'!B2", m);
    // Evaluated at row index 6, column index 2, areas come out in the order the formula names
    // them.
    CHECK(reads(p, 0, 6, 2, m, names, areas));
    CHECK_EQ(areas.size(), size_t(4));
    if (areas.size() == 4) {
        // Supply is Params!$B$1:$B$5 on sheet 1, rows 0 to 4.
        CHECK(areas[0].sheet1 == 1 && areas[0].r1 == 0 && areas[0].r2 == 4 && areas[0].c1 == 1);
        CHECK(areas[1].sheet1 == 1 && areas[1].r1 == 6 && areas[1].c1 == 1);  // Params!$B1 from row 7
        // A whole column spans every row from 0 to kRows-1 in column 0.
        CHECK(areas[2].r1 == 0 && areas[2].r2 == kRows - 1 && areas[2].c1 == 0 && areas[2].c2 == 0);
        CHECK(areas[3].sheet1 == 2 && areas[3].r1 == 1 && areas[3].c1 == 1);
    }
    areas.clear();
    // An undefined name or INDIRECT leaves the cells read unknown, so reads returns false.
    CHECK(!reads(compile("Nothing*2", m), 0, 0, 0, m, names, areas));
    CHECK(!reads(compile("INDIRECT(\"A1\")", m), 0, 0, 0, m, names, areas));
}
