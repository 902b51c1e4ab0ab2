// Reading formula text into a postfix program: the tokens of the formula
// language (references in every form, names, functions, literals, array
// constants) and a recursive-descent reader bounded in depth.
#include "package/calc/formula.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "package/calc/internal.hpp"

namespace tp::calc {

// Resolves each own-sheet mark to `own`. With `shift`, each relative row or column is moved by the
// given cell and wrapped modulo the sheet size, so an offset can step past the last row and land
// near the top: a relative r1 of 5 read for row 1048575 gives (5 + 1048575) % 1048576 = 4. Without
// `shift`, the stored numbers are used as they are.
Area Reference::at(int own, uint32_t row, uint32_t column, bool shift) const {
    Area a;
    a.sheet1 = sheet1 == kOwnSheet ? own : sheet1;
    a.sheet2 = sheet2 == kOwnSheet ? own : sheet2;
    auto move = [&](uint32_t v, bool relative, uint32_t by, uint32_t limit) {
        // The sum is taken in 64 bits so that it cannot wrap before the modulo brings it back
        // inside the sheet.
        return shift && relative ? uint32_t((uint64_t(v) + by) % limit) : v;
    };
    a.r1 = move(r1, relative_r1, row, kRows);
    a.r2 = move(r2, relative_r2, row, kRows);
    a.c1 = move(c1, relative_c1, column, kColumns);
    a.c2 = move(c2, relative_c2, column, kColumns);
    // Wrapping can turn an area upside down, and so can a reference written end-first, as in
    // B5:B2. These swaps keep r1 <= r2, c1 <= c2 and sheet1 <= sheet2, which Area::size relies on.
    if (a.r1 > a.r2) std::swap(a.r1, a.r2);
    if (a.c1 > a.c2) std::swap(a.c1, a.c2);
    if (a.sheet1 > a.sheet2) std::swap(a.sheet1, a.sheet2);
    return a;
}

// Bijective base-26, with no zero digit. The 0-based column 27 becomes 28, then gives remainder 1
// ('B') and carries 1, which gives 'A'. The result is "AB".
std::string column_letters(uint32_t column) {
    std::string s;
    // Moving to 1-based lets each pass take (column - 1) % 26 as a digit 'A'..'Z'.
    ++column;
    while (column) {
        uint32_t r = (column - 1) % 26;
        s.insert(s.begin(), char('A' + r));
        column = (column - 1) / 26;
    }
    return s;
}

// The title is left bare only when it is non-empty, does not start with a digit, and holds only
// letters, digits, '_', '.' or bytes of 0x80 and above. Anything else is put in quotes. Row 2,
// column 1 on "My Sheet" gives 'My Sheet'!B3.
std::string cell_text(const std::string& title, uint32_t row, uint32_t column) {
    bool plain = !title.empty() && !std::isdigit((unsigned char)title[0]);
    for (char c : title)
        if (!(std::isalnum((unsigned char)c) || c == '_' || c == '.' || (unsigned char)c >= 0x80)) plain = false;
    std::string out;
    if (plain) {
        out = title;
    } else {
        out = "'";
        // An apostrophe inside a quoted title is written twice, the same form that read_word
        // undoes when it reads a quoted title.
        for (char c : title) out += c == '\'' ? std::string("''") : std::string(1, c);
        out += "'";
    }
    return out + "!" + column_letters(column) + std::to_string(row + 1);
}

namespace {

// Bytes of 0x80 and above count as letters, so names in UTF-8 can start a word.
bool name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c == '\\' || c >= 0x80; }

// One lexical unit. Only the fields that suit its kind are filled in: num for numbers and
// booleans, str for text, names, functions, operators and the reason for a block, ref for
// references, and code for errors.
struct Token {
    enum Kind {
        end, number, text, boolean, error, reference, name, function, open, close, comma,
        semicolon, open_brace, close_brace, op, blocked
    };
    Kind kind = end;
    bool space_before = false;
    double num = 0;
    std::string str;  // text, name, function, operator, blocked reason
    Reference ref;
    ErrorCode code = ErrorCode::value;
    // read_word sets this to a sheet index of 0 or more only for a name written as Sheet!Name
    // whose sheet exists. The default of -2 is below zero, so primary leaves other names
    // unprefixed.
    int name_sheet = -2;  // a sheet-local name written with its sheet: that sheet
};

// Reads the formula's tokens one at a time.
class Lexer {
public:
    // The lexer holds references to the formula text and to the titles, so both must outlive it.
    Lexer(const std::string& s, const SheetTitles& sheets) : s_(s), sheets_(sheets) {}

    // Each call skips spaces, tabs and line breaks, then reads one token. A token of kind end
    // comes back once the text is used up, and every later call after a failure returns the same.
    Token next() {
        Token t;
        size_t start = i_;
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
        // The intersection operator is a space between operands, so the reader needs to know
        // whether any blank came before this token.
        t.space_before = i_ > start;
        if (i_ >= s_.size()) return t;
        char c = s_[i_];
        if (c == '"') return read_text(t);
        if (c == '#') return read_error(t);
        // A token that starts with a digit may still be a row reference such as 1:3. The area is
        // tried first and the number only if that fails. "12" on its own has no ':' after it, so
        // read_area refuses it and it is read as a number.
        if (std::isdigit((unsigned char)c) || (c == '.' && i_ + 1 < s_.size() && std::isdigit((unsigned char)s_[i_ + 1]))) {
            size_t save = i_;
            if (read_area(t, kOwnSheet, kOwnSheet)) return t;
            i_ = save;
            return read_number(t);
        }
        // Quotes, brackets, '$' and letters can begin a sheet prefix, a reference, a function, a
        // boolean or a name. read_word sorts out which.
        if (c == '\'' || c == '[' || c == '$' || name_start((unsigned char)c)) return read_word(t);
        ++i_;
        switch (c) {
            case '(': t.kind = Token::open; return t;
            case ')': t.kind = Token::close; return t;
            case ',': t.kind = Token::comma; return t;
            case ';': t.kind = Token::semicolon; return t;
            case '{': t.kind = Token::open_brace; return t;
            case '}': t.kind = Token::close_brace; return t;
            case '<':
                // This takes both "<=" and "<>" as one operator. A lone '<' stays as less-than.
                if (i_ < s_.size() && (s_[i_] == '=' || s_[i_] == '>')) {
                    t.str = std::string("<") + s_[i_++];
                } else {
                    t.str = "<";
                }
                t.kind = Token::op;
                return t;
            case '>':
                t.str = ">";
                if (i_ < s_.size() && s_[i_] == '=') {
                    t.str = ">=";
                    ++i_;
                }
                t.kind = Token::op;
                return t;
            case '+': case '-': case '*': case '/': case '^': case '&': case '=': case '%': case ':':
                t.kind = Token::op;
                t.str = std::string(1, c);
                return t;
            case '@':
                // The implicit-intersection operator of newer files' display
                // form; stored files write it as SINGLE().
                t.kind = Token::function;
                t.str = "SINGLE";
                // A SINGLE function token is returned only when '(' follows the '@'. Any other use
                // of '@' blocks the formula.
                if (i_ < s_.size() && s_[i_] == '(') return t;
                return fail(t, "'@' operator");
            default:
                return fail(t, std::string("unexpected character '") + c + "'");
        }
    }

    // The offset just past the last token read.
    size_t position() const { return i_; }

private:
    // Moving the position to the end makes each later next() return an end token, so one failure
    // ends the whole formula.
    Token& fail(Token& t, const std::string& why) {
        t.kind = Token::blocked;
        t.str = why;
        i_ = s_.size();
        return t;
    }

    // Reads from just after the opening quote up to the closing one. A doubled quote stands for
    // one, so "a""b" reads as a"b.
    Token& read_text(Token& t) {
        ++i_;
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) return fail(t, "unclosed string");
            if (s_[i_] == '"') {
                if (i_ + 1 < s_.size() && s_[i_ + 1] == '"') {
                    out += '"';
                    i_ += 2;
                    continue;
                }
                ++i_;
                break;
            }
            out += s_[i_++];
        }
        t.kind = Token::text;
        t.str = std::move(out);
        return t;
    }

    // Only the listed literals are accepted, matched without case. The length check comes first,
    // so the comparison never reads past the end of the text.
    Token& read_error(Token& t) {
        static const char* const texts[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!",
                                            "#N/A", "#GETTING_DATA", "#SPILL!", "#CALC!"};
        for (const char* e : texts) {
            size_t n = std::strlen(e);
            if (s_.size() - i_ >= n && strncasecmp_ascii(s_.c_str() + i_, e, n)) {
                i_ += n;
                t.kind = Token::error;
                error_from_text(e, t.code);
                return t;
            }
        }
        return fail(t, "unknown error literal");
    }

    // Returns true when the first n characters match without regard to ASCII case.
    static bool strncasecmp_ascii(const char* a, const char* b, size_t n) {
        for (size_t k = 0; k < n; ++k)
            if (std::toupper((unsigned char)a[k]) != std::toupper((unsigned char)b[k])) return false;
        return true;
    }

    // The number is scanned by hand first, and only that span goes to strtod. "1.5E+3" gives 1500.
    Token& read_number(Token& t) {
        const char* begin = s_.c_str() + i_;
        char* stop = nullptr;
        // Only digits, a point and an exponent: strtod alone would take hex
        // floats and "inf".
        size_t k = i_;
        while (k < s_.size() && std::isdigit((unsigned char)s_[k])) ++k;
        if (k < s_.size() && s_[k] == '.') {
            ++k;
            while (k < s_.size() && std::isdigit((unsigned char)s_[k])) ++k;
        }
        // The exponent is taken only when at least one digit follows 'e', an optional sign allowed
        // in between. Otherwise k stays at the 'e', and the check below then judges the letter.
        if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
            size_t m = k + 1;
            if (m < s_.size() && (s_[m] == '+' || s_[m] == '-')) ++m;
            if (m < s_.size() && std::isdigit((unsigned char)s_[m])) {
                while (m < s_.size() && std::isdigit((unsigned char)s_[m])) ++m;
                k = m;
            }
        }
        std::string digits(begin, k - i_);
        t.num = std::strtod(digits.c_str(), &stop);
        i_ = k;
        // A name character straight after the digits, as name_char judges it, makes the whole
        // token fail rather than splitting it into a number and a word.
        if (i_ < s_.size() && name_char((unsigned char)s_[i_])) return fail(t, "malformed number");
        t.kind = Token::number;
        return t;
    }

    // Column letters and/or row digits with their "$" marks, as one end of a
    // reference. `want` 1: a cell, 2: a column, 3: a row.
    bool read_part(size_t& k, uint32_t& row, uint32_t& column, bool& relative_row, bool& relative_column, int& kind) {
        // Nothing is committed until the end: k, row and column change only when the part is
        // valid, so a failure leaves the caller's position unchanged. A return of true sets kind
        // to 1 for a cell, 2 for a column and 3 for a row.
        size_t p = k;
        relative_column = true;
        relative_row = true;
        bool col_dollar = false;
        if (p < s_.size() && s_[p] == '$') {
            col_dollar = true;
            ++p;
        }
        size_t letters = p;
        uint32_t col = 0;
        // The loop stops after a fourth letter only so that four or more can be rejected. "XFD" is
        // the largest column that passes the range check.
        while (p < s_.size() && std::isalpha((unsigned char)s_[p]) && p - letters < 4) {
            col = col * 26 + uint32_t(std::toupper((unsigned char)s_[p]) - 'A' + 1);
            ++p;
        }
        size_t nletters = p - letters;
        if (nletters > 3) return false;
        bool row_dollar = false;
        size_t before_row = p;
        if (p < s_.size() && s_[p] == '$') {
            row_dollar = true;
            ++p;
        }
        size_t digits = p;
        uint64_t r = 0;
        // Up to eight digits are read, one more than kRows needs, so an oversized row still
        // reaches the range test.
        while (p < s_.size() && std::isdigit((unsigned char)s_[p]) && p - digits < 8) {
            r = r * 10 + uint64_t(s_[p] - '0');
            ++p;
        }
        size_t ndigits = p - digits;
        // In "$B$3", both '$' marks are set, col is 2 and r is 3. That gives row 2 and column 1,
        // 0-based, and neither is relative.
        if (nletters && ndigits) {
            if (col < 1 || col > kColumns || r < 1 || r > kRows) return false;
            kind = 1;
        } else if (nletters) {
            if (row_dollar || col < 1 || col > kColumns) return false;
            p = before_row;
            kind = 2;
        } else if (ndigits) {
            // For a row alone such as "$3", the '$' was taken as the column's mark because no
            // letters came first. It is moved over to the row here, and "$$3" is refused.
            if (col_dollar && row_dollar) return false;
            if (r < 1 || r > kRows) return false;
            row_dollar = col_dollar || row_dollar;
            col_dollar = false;
            kind = 3;
        } else {
            return false;
        }
        // A reference must not run on into a word or a call. "LOG10(" reads as a cell, LOG row 10,
        // but fails here and becomes a function instead.
        if (p < s_.size() && (name_char((unsigned char)s_[p]) || s_[p] == '(')) return false;
        row = kind == 2 ? 0 : uint32_t(r - 1);
        column = kind == 3 ? 0 : col - 1;
        relative_row = !row_dollar;
        relative_column = !col_dollar;
        k = p;
        return true;
    }

    // A cell, cell:cell, column:column or row:row at the current position.
    bool read_area(Token& t, int sheet1, int sheet2) {
        // i_ moves only on success, so the caller can fall back to a number or a word at the same
        // place.
        size_t k = i_;
        Reference r;
        r.sheet1 = sheet1;
        r.sheet2 = sheet2;
        int kind1 = 0, kind2 = 0;
        if (!read_part(k, r.r1, r.c1, r.relative_r1, r.relative_c1, kind1)) return false;
        // When the part after ':' fails or is of another kind, a single cell still stands and the
        // ':' is left for the range operator. A lone column or row is not a reference.
        if (k < s_.size() && s_[k] == ':') {
            size_t m = k + 1;
            if (read_part(m, r.r2, r.c2, r.relative_r2, r.relative_c2, kind2) && kind2 == kind1) {
                k = m;
            } else if (kind1 != 1) {
                return false;
            } else {
                kind2 = 0;
            }
        } else if (kind1 != 1) {
            return false;
        }
        // A single cell is stored as an area whose two ends are equal.
        if (kind2 == 0) {
            r.r2 = r.r1;
            r.c2 = r.c1;
            r.relative_r2 = r.relative_r1;
            r.relative_c2 = r.relative_c1;
        }
        // A whole column spans every row, and a whole row every column. These filled-in ends are
        // absolute, so they never move with the cell.
        if (kind1 == 2) {
            r.r1 = 0;
            r.r2 = kRows - 1;
            r.relative_r1 = r.relative_r2 = false;
        } else if (kind1 == 3) {
            r.c1 = 0;
            r.c2 = kColumns - 1;
            r.relative_c1 = r.relative_c2 = false;
        }
        // A spill mark after the area consumes the reference and blocks the formula. It returns
        // true so that the caller does not read the same text again as something else.
        if (k < s_.size() && s_[k] == '#') {
            i_ = k;
            fail(t, "spill reference");
            return true;
        }
        i_ = k;
        t.kind = Token::reference;
        t.ref = r;
        return true;
    }

    // Gives -1 for a title the workbook lacks.
    int sheet_of(const std::string& title) { return sheets_.sheet_index(title); }

    // A name, function, boolean, reference or sheet-qualified reference.
    Token& read_word(Token& t) {
        // A sheet prefix is taken first: a workbook number in brackets, then a quoted title, or a
        // bare word followed by '!'. After that comes an area, a sheet-local name, a function, a
        // boolean or a name.
        std::string sheet_text;
        bool has_sheet = false, external = false;
        size_t start = i_;
        if (s_[i_] == '[') {
            // [1]Sheet!A1 (another workbook) or [@Col], [#This Row] (a table).
            size_t close = s_.find(']', i_);
            if (close == std::string::npos) return fail(t, "unclosed bracket");
            // Only brackets holding digits alone mark another workbook. Any other bracket is a
            // table reference and blocks the formula.
            bool digits = close > i_ + 1;
            for (size_t k = i_ + 1; k < close; ++k)
                if (!std::isdigit((unsigned char)s_[k])) digits = false;
            if (!digits) return fail(t, "structured reference " + skip_brackets(start));
            external = true;
            i_ = close + 1;
        }
        // A quoted title may hold any character. A doubled apostrophe stands for one, and the
        // closing quote must be followed by '!'.
        if (i_ < s_.size() && s_[i_] == '\'') {
            ++i_;
            for (;;) {
                if (i_ >= s_.size()) return fail(t, "unclosed quote");
                if (s_[i_] == '\'') {
                    if (i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
                        sheet_text += '\'';
                        i_ += 2;
                        continue;
                    }
                    ++i_;
                    break;
                }
                sheet_text += s_[i_++];
            }
            if (i_ >= s_.size() || s_[i_] != '!') return fail(t, "quoted name without '!'");
            ++i_;
            has_sheet = true;
        } else if (external || s_[i_] != '$') {
            // An unquoted word: a sheet prefix when '!' (or ':' word '!') follows.
            size_t k = i_;
            while (k < s_.size() && name_char((unsigned char)s_[k])) ++k;
            // A second word after ':' makes a span of sheets such as Sheet1:Sheet3!A1, but only
            // when '!' closes it and the second word is not empty.
            size_t m = k;
            if (m < s_.size() && s_[m] == ':') {
                size_t w = m + 1;
                while (w < s_.size() && name_char((unsigned char)s_[w])) ++w;
                if (w < s_.size() && s_[w] == '!' && w > m + 1) m = w;
            }
            // m > i_ requires at least one character before the '!'.
            if (m < s_.size() && s_[m] == '!' && m > i_) {
                sheet_text = s_.substr(i_, m - i_);
                i_ = m + 1;
                has_sheet = true;
            }
        }
        // A reference into another workbook is consumed whole so that the block has a clean end,
        // then refused.
        if (external) {
            if (i_ < s_.size() && s_[i_] == '#') read_error(t);
            while (i_ < s_.size() && (name_char((unsigned char)s_[i_]) || s_[i_] == '$' || s_[i_] == ':')) ++i_;
            return fail(t, "another workbook");
        }
        if (has_sheet) {
            // A quoted title that opens with '[' names another workbook, as in '[Book]Sheet'!A1.
            if (!sheet_text.empty() && sheet_text[0] == '[') return fail(t, "another workbook");
            int s1, s2;
            // Each end of a span of sheets is looked up on its own. If either is missing, the
            // whole reference counts as missing.
            size_t colon = sheet_text.find(':');
            if (colon != std::string::npos) {
                s1 = sheet_of(sheet_text.substr(0, colon));
                s2 = sheet_of(sheet_text.substr(colon + 1));
            } else {
                s1 = s2 = sheet_of(sheet_text);
            }
            // An error literal in place of a reference, as in Sheet1!#REF!, is read as that error.
            if (i_ < s_.size() && s_[i_] == '#') {
                read_error(t);
                return t;
            }
            // The area of a missing sheet is still read, on sheet 0, so that its text is consumed.
            // The token is then turned into a #REF! error.
            bool missing = s1 < 0 || s2 < 0;
            if (read_area(t, missing ? 0 : s1, missing ? 0 : s2)) {
                if (missing && t.kind == Token::reference) {
                    t.kind = Token::error;
                    t.code = ErrorCode::ref;
                }
                return t;
            }
            // A sheet-local name written with its sheet.
            size_t k = i_;
            while (k < s_.size() && name_char((unsigned char)s_[k])) ++k;
            // When nothing follows the '!' that could be a reference or a name, the formula
            // blocks.
            if (k == i_) return fail(t, "reference expected after '!'");
            t.kind = Token::name;
            t.str = upper_ascii(s_.substr(i_, k - i_));
            i_ = k;
            if (missing) {
                t.kind = Token::error;
                t.code = ErrorCode::ref;
            } else {
                // The sheet goes with the name. primary later folds it into the name's key.
                t.name_sheet = s1;
            }
            return t;
        }
        // An unqualified word is tried as a reference first, so "A1" never becomes a name.
        if (read_area(t, kOwnSheet, kOwnSheet)) return t;
        size_t k = i_;
        while (k < s_.size() && name_char((unsigned char)s_[k])) ++k;
        if (k == i_) return fail(t, "unexpected character");
        std::string word = s_.substr(i_, k - i_);
        i_ = k;
        // The '(' is consumed here along with the function's name. call() therefore starts right
        // at the first argument.
        if (i_ < s_.size() && s_[i_] == '(') {
            ++i_;
            t.kind = Token::function;
            t.str = upper_ascii(word);
            return t;
        }
        // A word followed by '[' is a table reference with its column, and it blocks the formula.
        if (i_ < s_.size() && s_[i_] == '[') return fail(t, "structured reference " + word + skip_brackets(i_));
        std::string upper = upper_ascii(word);
        if (upper == "TRUE" || upper == "FALSE") {
            t.kind = Token::boolean;
            t.num = upper == "TRUE";
            return t;
        }
        t.kind = Token::name;
        t.str = upper;
        return t;
    }

    // The balanced [...] group from `from` on, consumed.
    std::string skip_brackets(size_t from) {
        int level = 0;
        size_t k = from;
        for (; k < s_.size(); ++k) {
            // The depth of nested brackets is counted. Text without a matching ']' is consumed to
            // its end.
            if (s_[k] == '[') ++level;
            else if (s_[k] == ']' && --level == 0) { ++k; break; }
        }
        // The text of the group goes into the reason for the block, and the position moves past
        // it.
        std::string out = s_.substr(from, k - from);
        i_ = k;
        return out;
    }

    const std::string& s_;
    const SheetTitles& sheets_;
    size_t i_ = 0;
};

// Functions whose every argument is read as an array.
bool takes_arrays(int function) { return function >= 0 && function_info(function).array_args; }

// A recursive-descent reader. Each level calls the one that binds tighter, then emits the operator
// after both of its operands, so the program comes out in postfix order.
class Reader {
public:
    // The first token is read here, so read() and every level below can look at tok_ at once.
    Reader(const std::string& s, const SheetTitles& sheets, Program& p) : lex_(s, sheets), p_(p) {
        advance();
    }

    // A leading '=' is optional. After the expression, any token other than end blocks the
    // formula, so "1 2" is not accepted.
    void read() {
        if (tok_.kind == Token::op && tok_.str == "=") advance();
        if (tok_.kind == Token::end) {
            block("empty formula");
            return;
        }
        expression();
        if (!p_.blocked() && tok_.kind != Token::end) block("unexpected text after the formula");
    }

private:
    void advance() {
        // Once the program is blocked, each later token is end. That ends every loop of the reader
        // without further checks.
        if (p_.blocked()) {
            tok_ = Token();
            return;
        }
        tok_ = lex_.next();
        if (tok_.kind == Token::blocked) block(tok_.str);
    }

    void block(const std::string& why) {
        // Only the first reason is kept. Later blocks that the first one causes do not hide it.
        if (p_.blocker.empty()) p_.blocker = why;
        tok_ = Token();
    }

    bool is_op(const char* s) const { return tok_.kind == Token::op && tok_.str == s; }

    void emit(Op::Code code, uint32_t index = 0, uint16_t count = 0) {
        Op op;
        op.code = code;
        op.index = index;
        op.count = count;
        // arrays_ counts the array-taking calls the op sits inside. Each op below such an argument
        // is marked, however deep it is nested.
        op.array = arrays_ > 0;
        p_.code.push_back(op);
    }

    // Each successful enter() must be matched by --depth_ on the same path, or later nesting would
    // be counted against a wrong base.
    bool enter() {
        if (++depth_ > kMaxNesting) {
            block("formula nests deeper than " + std::to_string(kMaxNesting) + " levels");
            return false;
        }
        return true;
    }

    // The loosest level, the comparisons. They chain from the left: a=b=c is read as (a=b)=c.
    void expression() {
        if (!enter()) return;
        concatenation();
        while (!p_.blocked() && tok_.kind == Token::op) {
            Op::Code code;
            const std::string& o = tok_.str;
            // Any other operator ends the comparison and is left for the caller, such as ')' or
            // the end of the formula.
            if (o == "=") code = Op::equal;
            else if (o == "<>") code = Op::not_equal;
            else if (o == "<") code = Op::less;
            else if (o == ">") code = Op::greater;
            else if (o == "<=") code = Op::less_equal;
            else if (o == ">=") code = Op::greater_equal;
            else break;
            advance();
            concatenation();
            emit(code);
        }
        --depth_;
    }

    void concatenation() {
        additive();
        while (!p_.blocked() && is_op("&")) {
            advance();
            additive();
            emit(Op::concat);
        }
    }

    // Left to right: 1-2-3 emits 1 2 - 3 -, that is (1-2)-3.
    void additive() {
        multiplicative();
        while (!p_.blocked() && (is_op("+") || is_op("-"))) {
            Op::Code code = tok_.str == "+" ? Op::add : Op::subtract;
            advance();
            multiplicative();
            emit(code);
        }
    }

    void multiplicative() {
        power();
        while (!p_.blocked() && (is_op("*") || is_op("/"))) {
            Op::Code code = tok_.str == "*" ? Op::multiply : Op::divide;
            advance();
            power();
            emit(code);
        }
    }

    // Also left to right: 2^3^2 emits 2 3 ^ 2 ^, giving 64.
    void power() {
        unary();
        while (!p_.blocked() && is_op("^")) {
            advance();
            unary();
            emit(Op::power);
        }
    }

    // A sign binds tighter than '^' because power() calls this level. -2^2 emits 2 negate 2 ^,
    // giving 4. A '%' after an operand binds tighter still, so 50% emits 50 percent.
    void unary() {
        if (is_op("-") || is_op("+")) {
            Op::Code code = tok_.str == "-" ? Op::negate : Op::identity;
            advance();
            // Each sign costs one level of depth, so a long run of signs is bounded by kMaxNesting
            // like any other nesting.
            if (!enter()) return;
            unary();
            --depth_;
            emit(code);
            return;
        }
        intersection();
        while (!p_.blocked() && is_op("%")) {
            advance();
            emit(Op::percent);
        }
    }

    // The tokens that can begin a reference operand. Only one of these after a space counts as an
    // intersection.
    bool starts_operand() const {
        return tok_.kind == Token::reference || tok_.kind == Token::name || tok_.kind == Token::function ||
               tok_.kind == Token::open;
    }

    void intersection() {
        bool reference = range();
        // An intersection needs a reference on its left and a space before the next operand. A1:B3
        // B2:C4 emits range, range, intersect, while 1 2 is refused by read().
        while (!p_.blocked() && reference && tok_.space_before && starts_operand()) {
            reference = range();
            emit(Op::intersect);
        }
    }

    // Returns whether the operand may be a reference (for the space
    // operator).
    bool range() {
        // Range joins the operands on either side of ':' whatever their kind, and the result
        // counts as a reference.
        bool reference = primary();
        while (!p_.blocked() && is_op(":")) {
            advance();
            primary();
            emit(Op::range);
            reference = true;
        }
        return reference;
    }

    // Returns whether the operand may be a reference. The literals give false, and references,
    // names, calls and brackets give true.
    bool primary() {
        if (p_.blocked()) return false;
        switch (tok_.kind) {
            case Token::number:
                p_.numbers.push_back(tok_.num);
                emit(Op::push_number, uint32_t(p_.numbers.size() - 1));
                advance();
                return false;
            case Token::text:
                p_.texts.push_back(tok_.str);
                emit(Op::push_text, uint32_t(p_.texts.size() - 1));
                advance();
                return false;
            case Token::boolean:
                // A boolean needs no table, so its value travels in the op's index.
                emit(Op::push_boolean, tok_.num != 0);
                advance();
                return false;
            case Token::error:
                emit(Op::push_error, uint32_t(tok_.code));
                advance();
                // An error counts as a possible reference only when ':' follows, as in #REF!:A1.
                return tok_.kind == Token::op && tok_.str == ":";
            case Token::reference:
                p_.references.push_back(tok_.ref);
                emit(Op::push_reference, uint32_t(p_.references.size() - 1));
                advance();
                return true;
            case Token::name: {
                // A sheet-local name written with its sheet keeps the sheet
                // in front of the name: "\x01<index>\x01NAME".
                std::string key = tok_.str;
                // A name written with its sheet gets a key that holds the sheet's index. A plain
                // name of the same spelling therefore stays apart from it.
                if (tok_.name_sheet >= 0) key = "\x01" + std::to_string(tok_.name_sheet) + "\x01" + key;
                p_.texts.push_back(key);
                emit(Op::push_name, uint32_t(p_.texts.size() - 1));
                advance();
                return true;
            }
            case Token::function:
                call();
                return true;
            // Commas inside brackets join their expressions with the union operator: (A1,B2) emits
            // A1 B2 union.
            case Token::open: {
                advance();
                if (!enter()) return false;
                expression();
                bool unions = false;
                // A bracket stops at its first ')'. expect() blocks the formula when something
                // else is found.
                while (!p_.blocked() && tok_.kind == Token::comma) {
                    advance();
                    expression();
                    emit(Op::union_);
                    unions = true;
                }
                --depth_;
                expect(Token::close, "')' expected");
                return true || unions;
            }
            case Token::open_brace:
                array();
                return false;
            default:
                block(tok_.kind == Token::end ? "formula ends too early" : "operand expected");
                return false;
        }
    }

    // On a mismatch the formula blocks with `why`, and the token is kept out of the program.
    void expect(Token::Kind kind, const char* why) {
        if (p_.blocked()) return;
        if (tok_.kind != kind) {
            block(why);
            return;
        }
        advance();
    }

    // Emits the arguments in order, then one call op that holds the function and the count of its
    // arguments.
    void call() {
        std::string name = tok_.str;
        // Prefixes are removed in turn. "_XLFN._XLWS.FOO" loses "_XLFN." first, then "_XLWS.",
        // leaving "FOO".
        for (const char* prefix : {"_XLFN.", "_XLWS.", "_XLFN._XLWS."})
            if (name.compare(0, std::strlen(prefix), prefix) == 0) name = name.substr(std::strlen(prefix));
        if (name.compare(0, 6, "_XLWS.") == 0) name = name.substr(6);
        int f = find_function(name);
        if (f < 0) {
            block("unknown function " + name);
            return;
        }
        const FunctionInfo& info = function_info(f);
        // A function that is known but has no implementation blocks the formula with the
        // function's own reason, or with its name when it gives none.
        if (!info.fn) {
            block(info.blocker ? info.blocker : name);
            return;
        }
        // This moves past the function token. Its '(' was already consumed by the lexer.
        advance();
        if (!enter()) return;
        // The counter is raised for the arguments only and lowered again below, so the call op
        // itself is not marked unless an outer call is array-taking.
        bool arrays = takes_arrays(f);
        arrays_ += arrays;
        int count = 0;
        // "F()" has no arguments. Any text between the brackets makes at least one.
        if (tok_.kind == Token::close) {
            advance();
        } else {
            for (;;) {
                // An empty place among the arguments emits a missing value. IF(A1,,3) reads as
                // three arguments with the middle one missing, and F(1,) reads as two.
                if (tok_.kind == Token::comma || tok_.kind == Token::close) {
                    emit(Op::push_missing);
                } else {
                    expression();
                }
                ++count;
                if (p_.blocked()) break;
                if (tok_.kind == Token::comma) {
                    advance();
                    continue;
                }
                expect(Token::close, "')' expected after the arguments");
                break;
            }
        }
        arrays_ -= arrays;
        --depth_;
        if (p_.blocked()) return;
        // The count is checked against the function's limits only after all arguments have been
        // read, so a formula that does not read reports that first.
        if (count < info.min_args || count > info.max_args) {
            block(std::string(info.name) + " with " + std::to_string(count) + " arguments");
            return;
        }
        emit(Op::call, uint32_t(f), uint16_t(count));
    }

    // An array holds only constants: numbers with an optional sign, text, booleans and errors. ','
    // ends an item and ';' ends a row. {1,2;3,4} gives 2 rows and 2 columns holding 1,2,3,4 in row
    // order.
    void array() {
        advance();
        Matrix m;
        std::vector<Value> row;
        for (;;) {
            Value v;
            bool negative = false;
            // A sign is allowed only in front of a number. '+' leaves the number as it is.
            if (is_op("-") || is_op("+")) {
                negative = tok_.str == "-";
                advance();
                if (tok_.kind != Token::number) {
                    block("number expected in an array");
                    return;
                }
            }
            switch (tok_.kind) {
                case Token::number: v = Value::of_number(negative ? -tok_.num : tok_.num); break;
                case Token::text: v = Value::of_text(tok_.str); break;
                case Token::boolean: v = Value::of_boolean(tok_.num != 0); break;
                case Token::error: v = Value::of_error(tok_.code); break;
                default: block("constant expected in an array"); return;
            }
            row.push_back(std::move(v));
            advance();
            if (tok_.kind == Token::comma) {
                advance();
                continue;
            }
            if (tok_.kind == Token::semicolon || tok_.kind == Token::close_brace) {
                // The first row fixes the number of columns, and each later row must match it.
                if (m.rows == 0) m.columns = uint32_t(row.size());
                if (row.size() != m.columns) {
                    block("array rows of different lengths");
                    return;
                }
                for (Value& x : row) m.cells.push_back(std::move(x));
                row.clear();
                ++m.rows;
                bool last = tok_.kind == Token::close_brace;
                advance();
                if (last) break;
                continue;
            }
            block("',' ';' or '}' expected in an array");
            return;
        }
        // The matrix is shared, so copies of the program refer to the same array.
        p_.arrays.push_back(std::make_shared<Matrix>(std::move(m)));
        emit(Op::push_array, uint32_t(p_.arrays.size() - 1));
    }

    // The lexer holds references into the formula and the titles the reader was made with.
    Lexer lex_;
    Program& p_;
    Token tok_;
    // Current nesting, counted against kMaxNesting.
    int depth_ = 0;
    // The number of array-taking calls whose arguments are being read.
    int arrays_ = 0;
};

}  // namespace

// The ops are read from the whole formula at once. Reading fails only by way of the blocker.
Program compile(const std::string& formula, const SheetTitles& sheets) {
    Program p;
    Reader(formula, sheets, p).read();
    // A blocked program holds no ops, only its reason. Its tables may still hold what was read
    // before the stop.
    if (p.blocked()) {
        p.code.clear();
    }
    return p;
}

}  // namespace tp::calc
