/*
 * Splits formula text into tokens and works out which cell areas a formula reads, and shifts the
 * relative references in formula text by a row and column offset. Both paths share the lexer and
 * the reference-part parser. Resolver::scan walks the tokens once and resolves sheet prefixes,
 * ranges, intersections and defined names, recursing into a name's definition after moving it to
 * the formula's cell. Anything it cannot pin to fixed cells (another workbook, tables, volatile
 * functions, ranges built at run time) only sets the unresolved flag and adds no area.
 * translate_moved rewrites only the words that parse as cell, column or row references.
 */
#include "package/references.hpp"

#include <algorithm>
#include <cstring>

namespace tp::formula {
namespace {

// spill is a lone '#' that starts none of the known error literals; space is a whole run of
// whitespace, which scan reads as the intersection operator.
enum class T { word, string, quoted, bracket, error, array, spill, space, punct };

// begin and end are a half-open byte range of the lexed text.
struct Token {
    T kind;
    size_t begin, end;
    char ch;  // punct: the character
};

// '$' and '.' count as word characters, so "$A$1" and "2.5" each lex as one word, and bytes of
// 0x80 and up keep UTF-8 names whole.
bool word_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '\\' || c == '?' || c == '$' || c >= 0x80;
}

// Matched case-insensitively by the lexer, which keeps the longest match, so the order of this
// list does not matter.
const char* const kErrors[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!",     "#NAME?",     "#NUM!",
                               "#N/A",   "#GETTING_DATA", "#SPILL!", "#CALC!", "#FIELD!", "#BLOCKED!",
                               "#CONNECT!", "#BUSY!", "#UNKNOWN!", "#EXTERNAL!"};

// Folds only ASCII letters and compares exactly n bytes, so both pointers must hold at least n.
bool ieq(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = (char)(x - 32);
        if (y >= 'a' && y <= 'z') y = (char)(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Splits a formula into tokens. Malformed text (an unclosed string, say)
// ends in a last token that runs to the end; the caller then sees text it
// cannot resolve.
std::vector<Token> lex(const std::string& s, bool& bad) {
    std::vector<Token> out;
    const size_t n = s.size();
    size_t i = 0;
    // A leading '=' is skipped, so formula text lexes the same with or without it.
    if (i < n && s[i] == '=') ++i;
    // A doubled quote is an escape: "a""b" is one string token. An unclosed quote sets bad and the
    // token runs to the end of the text.
    auto closing = [&](size_t from, char quote) {
        size_t j = from + 1;
        while (j < n) {
            if (s[j] == quote) {
                if (j + 1 < n && s[j + 1] == quote) {
                    j += 2;
                    continue;
                }
                return j + 1;
            }
            ++j;
        }
        bad = true;
        return n;
    };
    while (i < n) {
        const unsigned char c = (unsigned char)s[i];
        const size_t b = i;
        if (c == '"') {
            i = closing(i, '"');
            out.push_back({T::string, b, i, 0});
        } else if (c == '\'') {
            i = closing(i, '\'');
            out.push_back({T::quoted, b, i, 0});
        } else if (c == '[') {
            // Nested brackets such as Table[[#This Row],[Col]] form one token; inside them a quote
            // escapes the character after it.
            int depth = 0;
            while (i < n) {
                if (s[i] == '\'' && depth > 0 && i + 1 < n) {  // escape inside structured references
                    i += 2;
                    continue;
                }
                if (s[i] == '[') ++depth;
                if (s[i] == ']' && --depth == 0) break;
                ++i;
            }
            // An unclosed bracket marks the text bad; the token keeps everything to the end.
            if (i >= n) bad = true; else ++i;
            out.push_back({T::bracket, b, i, 0});
        } else if (c == '{') {
            while (i < n && s[i] != '}') i = s[i] == '"' ? closing(i, '"') : i + 1;
            if (i >= n) bad = true; else ++i;
            out.push_back({T::array, b, i, 0});
        } else if (c == '#') {
            // The longest error literal that matches here wins; with none, the '#' alone becomes
            // the spill operator.
            size_t len = 0;
            for (const char* e : kErrors) {
                size_t l = std::strlen(e);
                if (n - i >= l && ieq(s.data() + i, e, l)) len = l > len ? l : len;
            }
            if (len) {
                i += len;
                out.push_back({T::error, b, i, 0});
            } else {
                ++i;
                out.push_back({T::spill, b, i, '#'});
            }
        } else if (word_char(c)) {
            while (i < n && word_char((unsigned char)s[i])) ++i;
            // The exponent of a number: 1E+3, 2.5e-7.
            if (i < n && (s[i] == '+' || s[i] == '-') && ((s[b] >= '0' && s[b] <= '9') || s[b] == '.') &&
                (s[i - 1] == 'E' || s[i - 1] == 'e')) {
                // "1E+3" lexes as one word: "1E" ends in E, starts with a digit and is followed by
                // a sign, so the sign and the digits after it join it.
                ++i;
                while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
            }
            out.push_back({T::word, b, i, 0});
        } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            while (i < n && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
            // A run of spaces, tabs and line breaks collapses into a single space token.
            out.push_back({T::space, b, i, 0});
        } else {
            ++i;
            // Every other byte, such as '!', ':', '(' or ',', is a one-character punct token.
            out.push_back({T::punct, b, i, (char)c});
        }
    }
    return out;
}

// Parts of a reference word: "$A$1", "A", "$12".
struct Part {
    bool col_abs = false, row_abs = false;
    uint32_t col = 0, row = 0;  // 0: absent
};

// Columns are bijective base 26, so "AB" is 1*26+2 = 28. The caps of three letters and seven
// digits keep the uint32 sums from overflowing before the range checks. A part may be a column
// alone ("A"), a row alone ("12") or both.
bool parse_part(const char* s, size_t len, Part& p) {
    size_t i = 0;
    if (i < len && s[i] == '$') { p.col_abs = true; ++i; }
    size_t letters = 0;
    uint32_t col = 0;
    while (i < len && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) {
        col = col * 26 + (uint32_t)((s[i] | 0x20) - 'a' + 1);
        ++i;
        if (++letters > 3) return false;
    }
    if (letters == 0 && p.col_abs) {  // "$12": the $ belonged to the row
        p.col_abs = false;
        p.row_abs = true;
    } else if (i < len && s[i] == '$') {
        if (letters == 0) return false;
        p.row_abs = true;
        ++i;
    }
    size_t digits = 0;
    uint32_t row = 0;
    while (i < len && s[i] >= '0' && s[i] <= '9') {
        row = row * 10 + (uint32_t)(s[i] - '0');
        ++i;
        if (++digits > 7) return false;
    }
    // The whole word must be consumed, and it needs at least a letter or a digit.
    if (i != len || (letters == 0 && digits == 0)) return false;
    if (letters && (col > kMaxColumn)) return false;
    if (digits && (row < 1 || row > kMaxRow)) return false;
    // An absolute row with no digits, as in "A$", is not a reference.
    if (p.row_abs && !digits) return false;
    p.col = letters ? col : 0;
    p.row = digits ? row : 0;
    return true;
}

// Both a column and a row, as in "B7"; a column or row alone is only half of a range.
bool cell_part(const Part& p) { return p.col && p.row; }

std::string upper(const std::string& s) {
    std::string u = s;
    for (char& ch : u)
        if (ch >= 'a' && ch <= 'z') ch = (char)(ch - 32);
    return u;
}

// True for functions whose read cells cannot be told from their arguments, such as INDIRECT,
// OFFSET or add-in and cube functions.
bool volatile_function(std::string name) {
    name = upper(name);
    // At most one prefix is stripped, and the longer "_XLFN._XLWS." is tried first.
    for (const char* prefix : {"_XLFN._XLWS.", "_XLFN.", "_XLWS."}) {
        size_t l = std::strlen(prefix);
        if (name.compare(0, l, prefix) == 0) {
            name.erase(0, l);
            break;
        }
    }
    static const char* const kVolatile[] = {"INDIRECT", "OFFSET", "NOW", "TODAY", "RAND", "RANDBETWEEN",
                                            "RANDARRAY", "INFO", "CELL", "RTD", "GETPIVOTDATA", "WEBSERVICE",
                                            "SHEET", "SHEETS", "EVALUATE", "CALL", "REGISTER.ID"};
    for (const char* v : kVolatile)
        if (name == v) return true;
    // Cube functions read a data model, add-in functions anything.
    return name.compare(0, 4, "CUBE") == 0 || name.compare(0, 5, "_XLL.") == 0;
}

// Strips the surrounding quotes and folds doubled ones: 'It''s' gives It's.
std::string unquote(const std::string& s, size_t b, size_t e) {
    std::string out;
    for (size_t i = b + 1; i + 1 < e; ++i) {
        out += s[i];
        if (s[i] == '\'' && s[i + 1] == '\'') ++i;
    }
    return out;
}

}  // namespace

// Accepts "$B$7" or "b7" (row 7, column 2) but fails for a lone column or row such as "B" or "7".
bool parse_cell(const char* s, size_t len, uint32_t& row, uint32_t& column) {
    Part p;
    if (!parse_part(s, len, p) || !cell_part(p)) return false;
    row = p.row;
    column = p.col;
    return true;
}

Resolver::Resolver(std::vector<std::string> sheets, std::vector<DefinedName> names)
    : sheets_(std::move(sheets)), names_(std::move(names)) {}

// ASCII case-insensitive; returns the first match or -1.
int Resolver::sheet_index(const std::string& title) const {
    for (size_t i = 0; i < sheets_.size(); ++i)
        if (sheets_[i].size() == title.size() && ieq(sheets_[i].data(), title.data(), title.size())) return (int)i;
    return -1;
}

// A name scoped to `sheet` wins over a workbook-level one (sheet -1); among several workbook-level
// matches the last one is kept.
const DefinedName* Resolver::find_name(const std::string& name, int sheet) const {
    const DefinedName* global = nullptr;
    for (const DefinedName& d : names_) {
        if (d.name.size() != name.size() || !ieq(d.name.data(), name.data(), name.size())) continue;
        if (d.sheet == sheet) return &d;
        if (d.sheet == -1) global = &d;
    }
    return global;
}

Refs Resolver::refs(const std::string& text, int sheet, uint32_t row, uint32_t column) const {
    Refs out;
    scan(text, sheet, out, 0, row, column);
    return out;
}

// A name's text is taken as written for cell A1 (row and column are 1-based), so it is shifted by
// (row-1, column-1), wrapping past the sheet's edges. ok is false when the shift fails.
std::string Resolver::moved(const DefinedName& d, uint32_t row, uint32_t column, bool& ok) const {
    // At A1 there is nothing to shift.
    if (row <= 1 && column <= 1) {
        ok = true;
        return d.text;
    }
    std::string out;
    ok = translate_wrapping(d.text, (long)row - 1, (long)column - 1, out);
    return out;
}

void Resolver::scan(const std::string& s, int sheet, Refs& out, int depth, uint32_t row, uint32_t column) const {
    if (depth > 16) {  // names defined through each other without end
        out.unresolved = true;
        return;
    }
    bool bad = false;
    std::vector<Token> t = lex(s, bad);
    // Malformed text is still scanned for what it does name, but the result is marked unresolved.
    if (bad) out.unresolved = true;
    const size_t n = t.size();
    auto text_of = [&](size_t k) { return s.substr(t[k].begin, t[k].end - t[k].begin); };
    auto punct = [&](size_t k, char ch) { return k < n && t[k].kind == T::punct && t[k].ch == ch; };
    auto next_solid = [&](size_t k) {
        while (k < n && t[k].kind == T::space) ++k;
        return k;
    };

    constexpr size_t kNone = (size_t)-1;
    size_t intersect_with = kNone;  // the area an intersection operator follows
    size_t intersect_at = kNone;    // the token where the other side starts
    // Whether a reference starts at token k: a cell or range, maybe after a sheet.
    auto starts_reference = [&](size_t k) {
        if (k >= n) return false;
        if ((t[k].kind == T::quoted || t[k].kind == T::word) && punct(k + 1, '!')) return true;
        if (t[k].kind != T::word) return false;
        const std::string w = text_of(k);
        Part p;
        // A bare word starts a reference only as a cell or before ':', so a lone "A" (a name)
        // never starts an intersection.
        return parse_part(w.data(), w.size(), p) && (cell_part(p) || punct(k + 1, ':'));
    };
    size_t i = 0;
    while (i < n) {
        const size_t ref_start = i;
        // An optional sheet prefix: 'Name'!, Name!, First:Last!, [1]Name!, [1]!.
        int first = sheet, last = sheet;
        bool prefixed = false, external = false;
        std::string sheet_spec;
        if (t[i].kind == T::quoted && punct(i + 1, '!')) {
            sheet_spec = unquote(s, t[i].begin, t[i].end);
            prefixed = true;
            i += 2;
        } else if (t[i].kind == T::bracket && punct(i + 1, '!')) {
            external = true;
            i += 2;
        } else if (t[i].kind == T::bracket && i + 2 < n && t[i + 1].kind == T::word && punct(i + 2, '!')) {
            external = true;
            i += 3;
        } else if (t[i].kind == T::word && punct(i + 1, '!')) {
            sheet_spec = text_of(i);
            prefixed = true;
            i += 2;
        } else if (t[i].kind == T::word && punct(i + 1, ':') && i + 3 < n && t[i + 2].kind == T::word &&
                   punct(i + 3, '!')) {
            sheet_spec = text_of(i) + ":" + text_of(i + 2);
            prefixed = true;
            i += 4;
        }
        // Only the quoted form can start with '[' ('[Book]Sheet'!), since the lexer never puts '['
        // in a word.
        if (external || (prefixed && !sheet_spec.empty() && sheet_spec[0] == '[')) {
            out.unresolved = true;  // another workbook
            continue;
        }
        if (prefixed) {
            size_t colon = sheet_spec.find(':');
            if (colon == std::string::npos) {
                first = last = sheet_index(sheet_spec);
            } else {
                first = sheet_index(sheet_spec.substr(0, colon));
                last = sheet_index(sheet_spec.substr(colon + 1));
                // Ordered by position, so Sheet3:Sheet1 covers the same sheets as Sheet1:Sheet3.
                if (first > last) std::swap(first, last);
                if (first < 0) first = last;  // a 3-D range with a missing end sheet reads no cell of it
            }
            // A prefix with nothing after it ends the scan.
            if (i >= n) break;
        }
        const Token& tok = t[i];
        if (tok.kind == T::word) {
            // An area read; a spill operator (#) after it reads whatever its
            // formula spills, taken as the rest of the sheet from there.
            auto take_area = [&](Area area) {
                // "A1#" reads from A1 to the last row and column of the sheet.
                if (i < n && t[i].kind == T::spill) {
                    area.r2 = kMaxRow;
                    area.c2 = kMaxColumn;
                    ++i;
                }
                if (intersect_with < out.areas.size() && intersect_at == ref_start) {
                    // "A1:B5 B2:C3" reads only the cells both hold.
                    Area& a = out.areas[intersect_with];
                    intersect_with = kNone;
                    const bool meet = a.first == area.first && a.last == area.last && first >= 0 &&
                                      std::max(a.r1, area.r1) <= std::min(a.r2, area.r2) &&
                                      std::max(a.c1, area.c1) <= std::min(a.c2, area.c2);
                    if (meet) {
                        a = Area{a.first, a.last, std::max(a.r1, area.r1), std::max(a.c1, area.c1),
                                 std::min(a.r2, area.r2), std::min(a.c2, area.c2)};
                    } else {
                        // Areas on different sheets, or areas that do not meet, leave the
                        // intersection empty, so the earlier area is dropped and the new one is
                        // not added.
                        out.areas.erase(out.areas.begin() + (long)(&a - out.areas.data()));
                    }
                } else if (first >= 0) {
                    out.areas.push_back(area);
                } else {
                    // An area on a sheet that does not exist reads nothing and is not kept.
                    return;
                }
                // A space followed by another reference is the intersection operator: the area
                // just taken is remembered so the next one cuts it down.
                if (i + 1 < n && t[i].kind == T::space && starts_reference(i + 1)) {
                    intersect_with = out.areas.size() - 1;
                    intersect_at = i + 1;
                }
            };
            const std::string w = text_of(i);
            Part a;
            const bool part = parse_part(w.data(), w.size(), a);
            // A range of two parts of the same kind: A1:B2, A:C, 1:3.
            if (part && punct(i + 1, ':') && i + 2 < n && t[i + 2].kind == T::word) {
                const std::string w2 = text_of(i + 2);
                Part b;
                // Both halves must be of the same kind. "A1:B" falls through: A1 is taken as a
                // cell, and the ':' after it then marks the text unresolved.
                if (parse_part(w2.data(), w2.size(), b) && (bool)a.col == (bool)b.col && (bool)a.row == (bool)b.row) {
                    // "B5:A1" becomes rows 1..5 and columns 1..2 after the swaps; "A:C" spans
                    // every row; "2:4" spans every column.
                    Area area{first, last, a.row ? a.row : 1, a.col ? a.col : 1, b.row ? b.row : kMaxRow,
                              b.col ? b.col : kMaxColumn};
                    if (area.r1 > area.r2) std::swap(area.r1, area.r2);
                    if (area.c1 > area.c2) std::swap(area.c1, area.c2);
                    i += 3;
                    take_area(area);
                    continue;
                }
            }
            if (part && cell_part(a)) {
                ++i;
                take_area(Area{first, last, a.row, a.col, a.row, a.col});
                continue;
            }
            const unsigned char c0 = (unsigned char)w[0];
            // A word starting with a digit or '.' that is no reference is a number literal and
            // reads nothing.
            if ((c0 >= '0' && c0 <= '9') || c0 == '.') {  // a number
                ++i;
                continue;
            }
            const size_t after = next_solid(i + 1);
            if (punct(after, '(')) {
                // Only unprefixed calls count as volatile; a prefixed word before '(' is not a
                // built-in function.
                if (!prefixed && volatile_function(w)) out.unresolved = true;
                // A name defined as a function (a LAMBDA) is read through its definition.
                if (const DefinedName* d = find_name(w, prefixed ? first : sheet)) {
                    bool ok = false;
                    const std::string text = moved(*d, row, column, ok);
                    // The definition is scanned with the formula's own sheet as its default sheet,
                    // not the sheet of the prefix.
                    if (ok) scan(text, sheet, out, depth + 1, row, column);
                    else out.unresolved = true;
                }
                // Only the function name is consumed; its arguments are scanned by this loop like
                // any other tokens.
                ++i;
                continue;
            }
            const std::string uw = upper(w);
            // Boolean literals read nothing.
            if (!prefixed && (uw == "TRUE" || uw == "FALSE")) {
                ++i;
                continue;
            }
            if (i + 1 < n && t[i + 1].kind == T::bracket) {  // Table[Column]
                out.unresolved = true;
                i += 2;
                continue;
            }
            if (prefixed && first < 0) {  // a name of a sheet that does not exist
                ++i;
                continue;
            }
            if (const DefinedName* d = find_name(w, prefixed ? first : sheet)) {
                bool ok = false;
                const std::string text = moved(*d, row, column, ok);
                if (ok) scan(text, sheet, out, depth + 1, row, column);
                else out.unresolved = true;
                ++i;
                // A spill after a name cannot be sized from the text.
                if (i < n && t[i].kind == T::spill) out.unresolved = true;
            } else {
                out.unresolved = true;  // a table, a LET or LAMBDA variable, or no name at all
                ++i;
            }
            continue;
        }
        if (tok.kind == T::bracket) {  // [#This Row] and the like
            out.unresolved = true;
        } else if (tok.kind == T::punct && tok.ch == ':') {
            out.unresolved = true;  // a range built from function results or names
        } else if (tok.kind == T::spill) {
            out.unresolved = true;
        }
        // Strings, errors, arrays, spaces and other operators read no cells and are skipped.
        ++i;
    }
}

namespace {

// Inverse of the column decoding in parse_part: 28 gives 27 % 26 = 1 ('B'), then 1 gives 0 ('A'),
// so the result is "AB". 0 gives "".
std::string column_letters(uint32_t col) {
    std::string out;
    while (col) {
        --col;
        out.insert(out.begin(), (char)('A' + col % 26));
        col /= 26;
    }
    return out;
}

// Maps v onto 1..size cyclically: 0 becomes size, and size + 1 becomes 1.
long wrapped(long v, long size) {
    v = (v - 1) % size;
    if (v < 0) v += size;
    return v + 1;
}

// Absolute parts stay put and relative parts move by drow or dcol. The part is rewritten with
// uppercase letters and a row without leading zeros. It fails when a part leaves the sheet and
// wrap is off.
bool shift_part(const std::string& w, long drow, long dcol, std::string& out, bool wrap) {
    Part p;
    if (!parse_part(w.data(), w.size(), p)) return false;
    if (p.col) {
        long col = p.col_abs ? (long)p.col : (long)p.col + dcol;
        if (wrap) col = wrapped(col, (long)kMaxColumn);
        if (col < 1 || col > (long)kMaxColumn) return false;
        if (p.col_abs) out += '$';
        out += column_letters((uint32_t)col);
    }
    if (p.row) {
        long row = p.row_abs ? (long)p.row : (long)p.row + drow;
        if (wrap) row = wrapped(row, (long)kMaxRow);
        if (row < 1 || row > (long)kMaxRow) return false;
        if (p.row_abs) out += '$';
        out += std::to_string(row);
    }
    return true;
}

}  // namespace

// Declared here so that translate and translate_wrapping, defined above it, can call it.
bool translate_moved(const std::string& text, long drow, long dcol, std::string& out, bool wrap);

bool translate(const std::string& text, long drow, long dcol, std::string& out) {
    return translate_moved(text, drow, dcol, out, false);
}

bool translate_wrapping(const std::string& text, long drow, long dcol, std::string& out) {
    return translate_moved(text, drow, dcol, out, true);
}

// Rebuilds the text token by token into out, moving only the reference words. It returns false,
// with out cleared, on malformed text, and false as soon as a reference would leave the sheet.
bool translate_moved(const std::string& text, long drow, long dcol, std::string& out, bool wrap) {
    bool bad = false;
    std::vector<Token> t = lex(text, bad);
    out.clear();
    if (bad) return false;
    const size_t n = t.size();
    auto punct = [&](size_t k, char ch) { return k < n && t[k].kind == T::punct && t[k].ch == ch; };
    for (size_t i = 0; i < n; ++i) {
        const std::string w = text.substr(t[i].begin, t[i].end - t[i].begin);
        // Kept as written: strings and other non-words, sheet names before '!', table names before
        // '[', function names before '(', and the word after an external-workbook bracket.
        if (t[i].kind != T::word || punct(i + 1, '!') || (i + 1 < n && t[i + 1].kind == T::bracket) ||
            (punct(i + 1, '(')) || (i > 0 && t[i - 1].kind == T::bracket)) {
            out += w;
            continue;
        }
        // A word that is half of a range takes the kind of its partner.
        Part p;
        if (!parse_part(w.data(), w.size(), p)) {
            out += w;
            continue;
        }
        const bool range_start = punct(i + 1, ':') && i + 2 < n && t[i + 2].kind == T::word;
        const bool range_end = i >= 2 && punct(i - 1, ':') && t[i - 2].kind == T::word;
        // A lone column or row part outside a range is a name or a number, such as "A" or "12",
        // and is left alone.
        if (!cell_part(p) && !range_start && !range_end) {
            out += w;  // a name such as "A" or a number
            continue;
        }
        const unsigned char c0 = (unsigned char)w[0];
        if (!cell_part(p) && p.row && !p.row_abs && c0 >= '0' && c0 <= '9' && !range_start && !range_end) {
            out += w;
            continue;
        }
        // One reference that cannot move fails the whole translation.
        if (!shift_part(w, drow, dcol, out, wrap)) return false;
    }
    return true;
}

}  // namespace tp::formula
