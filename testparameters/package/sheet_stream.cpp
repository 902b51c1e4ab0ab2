/*
 * Reads a worksheet part as a stream of XML pieces and either reports each cell to a visitor or
 * rewrites the part under a SheetEdit. SheetTokens tracks element depth (worksheet 1, sheetData 2,
 * row 3, c 4) and the current row and column numbers, gathers each <c> element whole and hands it
 * to a virtual hook; every other piece goes to pass or a more specific hook. Scanner resolves each
 * gathered cell's type, shared strings and shared formulas into a ScannedCell. Patcher copies
 * pieces into a buffer and splices in new rows and cells while walking SheetEdit.writes once with
 * a single iterator in key order, so the order of calls from the token stream matters. Positions
 * runs only the position checks, and new_sheet builds a fresh part from writes alone.
 */
#include "package/sheet_stream.hpp"

#include "package/error.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tp::pkg {

// Letters in bijective base 26: 28 becomes 27 after the decrement, 27 % 26 = 1 gives 'B', 27 / 26
// = 1; then 1 becomes 0, giving 'A', so 28 is "AB". Column 0 gives "".
std::string column_name(uint32_t column) {
    std::string out;
    while (column) {
        // The decrement makes each digit run 1..26 rather than 0..25, so 26 gives "Z" and 27 gives
        // "AA".
        --column;
        out.insert(out.begin(), (char)('A' + column % 26));
        column /= 26;
    }
    return out;
}

// Column letters then row digits, as in "B7" for key(7, 2).
std::string cell_name(uint64_t k) { return column_name(key_column(k)) + std::to_string(key_row(k)); }

namespace {

using xml::Piece;

// One <c> element as it stands in the part: its pieces, and what they say.
struct RawCell {
    std::vector<std::string> pieces;  // the start tag first
    bool implicit = false;            // written without its position
    uint32_t row = 0, column = 0;
    std::string t, s;
    bool has_f = false, has_v = false, has_is = false;
    // The type, ref and si attributes of <f>, then the text of f and v, and in `is` the text of
    // its t elements outside phonetic runs.
    std::string f_type, f_ref, f_si, f, v, is;
};

// Follows the elements of a sheet part: worksheet (1), sheetData (2), row
// (3), c (4). Each cell is gathered whole and handed to `cell`; every other
// piece goes to `pass` with its place.
class SheetTokens : public xml::TokenSink {
public:
    // `contents`: whether cells are read whole; without, only where each
    // stands (the rules on rows and positions are the same).
    SheetTokens(const std::string& part, bool keep_pieces, bool contents = true)
        : part_(part), keep_pieces_(keep_pieces), contents_(contents) {}

    // Every piece goes through classify_ first, which also tracks CDATA. Start and empty tags
    // raise depth_ and are matched by local name at their depth; an empty tag lowers depth_ again
    // before returning, so depth_ counts only elements still open.
    void token(const char* s, size_t n) override {
        const std::string_view t(s, n);
        const Piece kind = classify_(t);
        // Inside a cell every piece, its closing </c> included, goes to cell_piece, which decides
        // where the cell ends.
        if (in_cell_) return cell_piece(t, kind);
        if (kind == Piece::start || kind == Piece::empty) {
            const xml::Tag tag = xml::read_tag(t);
            ++depth_;
            const std::string_view l = tag.local();
            if (depth_ == 2 && l == "sheetData") {
                // An empty <sheetData/> opens no data, so no rows are looked for; the prefix is
                // kept so that new rows and cells share it.
                in_data_ = !tag.empty;
                prefix_ = std::string(tag.prefix());
                sheet_data(t, tag);
            } else if (depth_ == 3 && in_data_ && l == "row") {
                std::string_view r;
                // A row without its number follows the one before it.
                row_implicit_ = !tag.get("r", r);
                // After r="3", a row without r becomes 4; row_ starts at 0, so a first unnumbered
                // row is 1. An r with no leading digits parses to 0 and throws below.
                row_ = row_implicit_ ? row_ + 1 : (uint32_t)std::strtoul(std::string(r).c_str(), nullptr, 10);
                if (!row_ || row_ > formula::kMaxRow) throw Unpatchable(part_ + ": a row number out of range");
                // Reset so that a first cell without r lands in column 1.
                column_ = 0;
                row_start(t, tag);
                if (tag.empty) row_end(std::string_view());
            } else if (depth_ == 4 && in_data_ && l == "c") {
                begin_cell(t, tag);
                if (tag.empty) {
                    --depth_;
                    end_cell();
                    return;
                }
                // From here in_cell_ routes the cell's pieces to cell_piece; depth_ stays raised
                // until the cell's end tag.
                return;
            } else {
                // dimension is looked for at depth 2, mergeCell at depth 3 (inside its container);
                // a merge's ref is reported and the piece still passed.
                if (depth_ == 2 && l == "dimension") dimension(t, tag);
                else if (depth_ == 3 && l == "mergeCell") {
                    std::string_view ref;
                    if (tag.get("ref", ref)) merged(std::string(ref));
                    pass(t);
                } else
                    pass(t);
            }
            if (tag.empty) --depth_;
            return;
        }
        if (kind == Piece::end) {
            const std::string_view l = xml::local_of(xml::end_name(t));
            if (depth_ == 2 && l == "sheetData") {
                sheet_data_end(t);
                // Any row after sheetData is no longer read as a row.
                in_data_ = false;
            } else if (depth_ == 3 && in_data_ && l == "row") {
                row_end(t);
            } else {
                pass(t);
            }
            // Every end tag lowers depth_, matched or passed.
            --depth_;
            return;
        }
        // Text, comments and declarations outside cells pass unchanged.
        pass(t);
    }

protected:
    // Each default hook below forwards its piece to pass, so a subclass that overrides only pass
    // and cell receives every piece outside cells.
    virtual void pass(std::string_view t) = 0;
    virtual void sheet_data(std::string_view t, const xml::Tag&) { pass(t); }
    virtual void sheet_data_end(std::string_view t) { pass(t); }
    virtual void row_start(std::string_view t, const xml::Tag&) { pass(t); }
    // `t` is empty for a row written as one empty tag.
    virtual void row_end(std::string_view t) {
        if (!t.empty()) pass(t);
    }
    virtual void cell(RawCell& c) = 0;
    virtual void dimension(std::string_view t, const xml::Tag&) { pass(t); }
    virtual void merged(const std::string&) {}

    const std::string part_;
    std::string prefix_;  // of the sheetData element, which new rows and cells share
    uint32_t row_ = 0, column_ = 0;
    bool row_implicit_ = false;  // the row element has no number
    int depth_ = 0;

private:
    // c_ is reused for every cell, so every field is cleared before the new cell's start tag is
    // read.
    void begin_cell(std::string_view t, const xml::Tag& tag) {
        in_cell_ = true;
        c_.pieces.clear();
        c_.t.clear();
        c_.s.clear();
        c_.has_f = c_.has_v = c_.has_is = false;
        c_.f_type.clear();
        c_.f_ref.clear();
        c_.f_si.clear();
        c_.f.clear();
        c_.v.clear();
        c_.is.clear();
        if (keep_pieces_) c_.pieces.emplace_back(t);
        std::string_view r, v;
        uint32_t row = 0, column = 0;
        // A cell without its position follows the one before it.
        c_.implicit = !tag.get("r", r);
        // A cell without r takes the column after the one before it. With r, it must parse and
        // name the current row: in row 5, r="C5" gives column 3, while r="C6" throws.
        if (c_.implicit) {
            row = row_;
            column = column_ + 1;
        } else if (!formula::parse_cell(r.data(), r.size(), row, column) || row != row_) {
            throw Unpatchable(part_ + ": a cell outside its row");
        }
        // This also stops an unnumbered cell from running past the last column.
        if (column > formula::kMaxColumn) throw Unpatchable(part_ + ": a cell beyond the last column");
        c_.row = row;
        // column_ is updated even when contents are not read, so the next unnumbered cell follows
        // this one.
        c_.column = column_ = column;
        // The cell's own depth: its </c> arrives while depth_ still equals this value.
        cell_depth_ = depth_;
        // Without contents, type, style and child flags stay as cleared.
        if (!contents_) return;
        if (tag.get("t", v)) c_.t = std::string(v);
        if (tag.get("s", v)) c_.s = std::string(v);
        in_v_ = in_f_ = in_t_ = false;
        phonetic_ = 0;
        in_is_ = false;
    }

    void cell_piece(std::string_view t, Piece kind) {
        if (keep_pieces_) c_.pieces.emplace_back(t);
        // Only start and end tags change the depth here; an end tag met while depth_ equals
        // cell_depth_ is </c>.
        if (!contents_) {
            // Only where the cell ends.
            if (kind == Piece::start) {
                ++depth_;
            } else if (kind == Piece::end) {
                if (depth_-- == cell_depth_) end_cell();
            }
            return;
        }
        if (kind == Piece::start || kind == Piece::empty) {
            ++depth_;
            const xml::Tag tag = xml::read_tag(t);
            const std::string_view l = tag.local();
            // Only direct children v, f and `is` are recognised; deeper elements matter only
            // inside `is`.
            if (depth_ == cell_depth_ + 1) {
                if (l == "v") {
                    c_.has_v = true;
                    in_v_ = !tag.empty;
                } else if (l == "f") {
                    c_.has_f = true;
                    // A child of a shared formula often writes <f t="shared" si="0"/>: has_f is
                    // set and its attributes read, but there is no text.
                    in_f_ = !tag.empty;
                    std::string_view a;
                    if (tag.get("t", a)) c_.f_type = std::string(a);
                    if (tag.get("ref", a)) c_.f_ref = std::string(a);
                    if (tag.get("si", a)) c_.f_si = std::string(a);
                } else if (l == "is") {
                    c_.has_is = true;
                    in_is_ = !tag.empty;
                }
            } else if (in_is_) {
                // rPh is counted so that nested phonetic runs are tracked; any t outside them,
                // such as the t of each rich-text run, adds its text to `is`.
                if (l == "rPh") ++phonetic_;
                else if (l == "t" && !phonetic_ && !tag.empty) in_t_ = true;
            }
            if (tag.empty) --depth_;
            return;
        }
        if (kind == Piece::end) {
            // The cell's closing tag: depth_ is lowered before the hook, as for an empty cell.
            if (depth_ == cell_depth_) {
                --depth_;
                end_cell();
                return;
            }
            const std::string_view l = xml::local_of(xml::end_name(t));
            if (depth_ == cell_depth_ + 1) {
                // Closing any direct child clears all three flags, whichever was set.
                in_v_ = in_f_ = in_is_ = false;
            } else if (in_is_) {
                if (l == "rPh") --phonetic_;
                else if (l == "t") in_t_ = false;
            }
            --depth_;
            return;
        }
        if (kind == Piece::text) {
            // Text goes to the first open target, v, then f, then t; text anywhere else in the
            // cell is dropped. CDATA arrives raw; other text is unescaped.
            std::string* into = in_v_ ? &c_.v : in_f_ ? &c_.f : in_t_ ? &c_.is : nullptr;
            if (!into) return;
            if (classify_.in_cdata()) into->append(t.data(), t.size());
            else *into += xml::unescape(t);
        }
    }

    // in_cell_ is cleared first, so the pieces after the cell go back to token's own matching.
    void end_cell() {
        in_cell_ = false;
        cell(c_);
    }

    bool keep_pieces_, contents_;
    xml::Classifier classify_;
    bool in_data_ = false, in_cell_ = false;
    RawCell c_;
    int cell_depth_ = 0, phonetic_ = 0;
    bool in_v_ = false, in_f_ = false, in_t_ = false, in_is_ = false;
};

// --- scanning ---------------------------------------------------------------

class Scanner : public SheetTokens {
public:
    // Pieces are not kept: a scan needs only what cells say.
    Scanner(Package& p, const std::string& part, SheetVisitor& v) : SheetTokens(part, false), p_(p), v_(v) {}

protected:
    void pass(std::string_view) override {}
    // Called for every row element, with or without cells.
    void row_start(std::string_view, const xml::Tag&) override { v_.row(row_); }
    void merged(const std::string& ref) override { v_.merged(ref); }

    // Maps the t attribute to a kind and text. For "s" the index comes from v: in on-demand mode
    // only the index is reported (-1 when v has no leading digits) with empty text; otherwise an
    // unparsable or out-of-range index gives "". Booleans become "1" for "1" or "true" and "0" for
    // anything else. A missing or unknown t is a number whose text is v as written.
    void typed(const RawCell& c, Kind& kind, std::string& out, long& shared) const {
        const std::string& t = c.t;
        if (t == "s") {
            kind = Kind::text;
            char* end = nullptr;
            // end left at the start means v had no digits to read.
            const unsigned long i = std::strtoul(c.v.c_str(), &end, 10);
            if (p_.shared_strings_on_demand) {
                shared = end != c.v.c_str() ? (long)i : -1;
                out.clear();
                return;
            }
            out = end != c.v.c_str() && i < p_.shared_strings.size() ? p_.shared_strings[i] : std::string();
        } else if (t == "inlineStr") {
            kind = Kind::text;
            out = c.has_is ? c.is : c.v;
        } else if (t == "str") {
            kind = Kind::text;
            out = c.v;
        } else if (t == "b") {
            kind = Kind::boolean;
            out = (c.v == "1" || c.v == "true") ? "1" : "0";
        } else if (t == "e") {
            kind = Kind::error;
            out = c.v;
        } else if (t == "d") {
            kind = Kind::date;
            out = c.v;
        } else {
            kind = Kind::number;
            out = c.v;
        }
    }

    void cell(RawCell& c) override {
        ScannedCell s;
        s.row = c.row;
        s.column = c.column;
        s.style = c.s;
        Cell& cell = s.cell;
        if (c.has_f) {
            cell.kind = Kind::formula;
            // 0 marks an ordinary formula; an unknown f_type is treated the same.
            cell.formula_type =
                c.f_type == "shared" ? 's' : c.f_type == "array" ? 'a' : c.f_type == "dataTable" ? 'd' : 0;
            cell.value = c.f;
            if (cell.formula_type == 'a') cell.block = c.f_ref;
            if (cell.formula_type == 's') {
                s.shared_id = c.f_si;
                // A shared formula's master carries the text; it is recorded by si so that later
                // children can be moved from it. A later master with the same si replaces the
                // entry.
                if (!c.f.empty()) {
                    s.shared_master = true;
                    s.shared_ref = c.f_ref;
                    masters_[c.f_si] = Master{c.row, c.column, c.f};
                } else {
                    // A child at B4 of a master at B2 is translated by 2 rows and 0 columns. If
                    // the master has not been seen yet or the translation fails, the value is a
                    // marker beginning with byte 1 and naming the group id.
                    auto m = masters_.find(c.f_si);
                    std::string moved;
                    if (m != masters_.end() &&
                        formula::translate(m->second.text, (long)c.row - (long)m->second.row,
                                           (long)c.column - (long)m->second.column, moved))
                        cell.value = moved;
                    else
                        cell.value = "\x01shared " + c.f_si;
                }
            }
            // A data-table formula keeps only a marker holding its ref.
            if (cell.formula_type == 'd') cell.value = "\x01table " + c.f_ref;
            const bool text_result = c.t == "str" || c.t == "s" || c.t == "inlineStr";
            // An empty v is a result only for text types, where an empty string is a real value;
            // an empty number is no result.
            if (c.has_v && (!c.v.empty() || text_result)) {
                cell.has_result = true;
                typed(c, cell.result_kind, cell.result, s.shared_string);
            }
        } else if (c.has_v || c.has_is) {
            typed(c, cell.kind, cell.value, s.shared_string);
            // <c><v/></c> with no type is a number with no text, so it counts as empty.
            if (cell.kind == Kind::number && cell.value.empty()) cell.kind = Kind::none;
        }
        v_.cell(s);
    }

private:
    struct Master {
        uint32_t row, column;
        std::string text;
    };
    Package& p_;
    SheetVisitor& v_;
    // Masters by si, for this one scan of the part.
    std::unordered_map<std::string, Master> masters_;
};

// --- writing cells ----------------------------------------------------------

bool needs_preserve(const std::string& s) {
    // " a" and "a  b" need xml:space="preserve"; "a b" does not, and neither does "".
    if (s.empty()) return false;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    return blank(s.front()) || blank(s.back()) || s.find('\n') != std::string::npos ||
           s.find("  ") != std::string::npos;
}

// XML 1.0 text cannot hold control characters below 0x20 other than tab, line feed and carriage
// return, so such text stops the save rather than producing an unreadable part.
void check_xml_text(const std::string& s, uint64_t k) {
    for (unsigned char ch : s)
        if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r')
            throw Error(cell_name(k) + ": a text with a control character cannot be stored in a workbook");
}

// A new <c> element for `w` at `k`; `style` the cell's style as it was ("" for
// none). Empty when the cell is to vanish.
std::string cell_xml(const std::string& prefix, uint64_t k, const CellWrite& w, const std::string& style) {
    // The write's style wins; "" falls back to the cell's old one.
    const std::string& s = w.style.empty() ? style : w.style;
    // An emptied cell with no style is removed; with a style it stays as an empty styled <c/>.
    if (w.kind == Kind::none && s.empty()) return std::string();
    std::string out = "<" + prefix + "c r=\"" + cell_name(k) + "\"";
    if (!s.empty()) out += " s=\"" + s + "\"";
    switch (w.kind) {
    case Kind::none:
        return out + "/>";
    case Kind::number:
        // Number and boolean values are written as given, unescaped; text goes in as an escaped
        // inline string.
        return out + "><" + prefix + "v>" + w.value + "</" + prefix + "v></" + prefix + "c>";
    case Kind::boolean:
        return out + " t=\"b\"><" + prefix + "v>" + w.value + "</" + prefix + "v></" + prefix + "c>";
    case Kind::text: {
        check_xml_text(w.value, k);
        out += " t=\"inlineStr\"><" + prefix + "is><" + prefix + "t";
        if (needs_preserve(w.value)) out += " xml:space=\"preserve\"";
        out += '>';
        xml::escape_text(out, w.value.data(), w.value.size());
        return out + "</" + prefix + "t></" + prefix + "is></" + prefix + "c>";
    }
    // Formula, error and date writes cannot be produced here and throw.
    default:
        throw Error(cell_name(k) + ": no such content can be written");
    }
}

// Rows are written with their number and no spans.
std::string row_xml(const std::string& prefix, uint32_t row, const std::string& cells) {
    return "<" + prefix + "row r=\"" + std::to_string(row) + "\">" + cells + "</" + prefix + "row>";
}

// --- patching ---------------------------------------------------------------

class Patcher : public SheetTokens {
public:
    // Bounds of the writes that leave content, for widening the dimension; 0 means unset, since
    // rows and columns start at 1.
    Patcher(const std::string& part, const SheetEdit& e, const Pieces& emit)
        : SheetTokens(part, true), edit_(e), emit_(emit), next_(e.writes.begin()) {
        for (const auto& w : e.writes) {
            if (w.second.kind == Kind::none) continue;
            const uint32_t r = key_row(w.first), c = key_column(w.first);
            if (!min_row_ || r < min_row_) min_row_ = r;
            if (r > max_row_) max_row_ = r;
            if (!min_col_ || c < min_col_) min_col_ = c;
            if (c > max_col_) max_col_ = c;
        }
    }
    ~Patcher() override = default;

    // Must run after the last piece, as patch_sheet does, or up to the last 64 KiB stay in the
    // buffer.
    void flush() {
        if (!buffer_.empty()) emit_(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

protected:
    void out(std::string_view t) {
        buffer_.append(t.data(), t.size());
        // Output reaches emit_ in chunks of at least 65536 bytes.
        if (buffer_.size() >= (1u << 16)) flush();
    }
    void pass(std::string_view t) override { out(t); }

    // Every write before row `row` (exclusive) as new rows.
    void rows_before(uint32_t row) {
        // Writes are grouped by row: for writes at B3, D3 and A4 before row 6, rows 3 and 4 are
        // written. A row whose writes all vanish produces nothing and shifts nothing.
        while (next_ != edit_.writes.end() && key_row(next_->first) < row) {
            const uint32_t r = key_row(next_->first);
            std::string cells;
            for (; next_ != edit_.writes.end() && key_row(next_->first) == r; ++next_)
                cells += cell_xml(prefix_, next_->first, next_->second, std::string());
            if (!cells.empty()) {
                out(row_xml(prefix_, r, cells));
                // Rows after it that go by their place need their number now.
                row_shifted_ = true;
            }
        }
    }
    // Every write of the current row before column `column` (exclusive) as new cells.
    void cells_before(uint32_t column) {
        // Consumes writes of row_ below `column`; a new cell means an unnumbered cell after it
        // would be read one column too early, hence cell_shifted_.
        while (next_ != edit_.writes.end() && key_row(next_->first) == row_ && key_column(next_->first) < column) {
            const std::string made = cell_xml(prefix_, next_->first, next_->second, std::string());
            if (!made.empty()) cell_shifted_ = true;
            out(made);
            ++next_;
        }
    }
    bool writes_in_row(uint32_t row) const {
        return next_ != edit_.writes.end() && key_row(next_->first) == row;
    }

    // An empty <sheetData/> with writes left is reopened, given all remaining writes as rows, and
    // closed.
    void sheet_data(std::string_view t, const xml::Tag& tag) override {
        if (!tag.empty) return out(t);
        if (next_ == edit_.writes.end()) return out(t);
        // Drops "/>" and trailing blanks: "<sheetData />" becomes "<sheetData" and then
        // "<sheetData>".
        std::string open(t.substr(0, t.size() - 2));
        while (!open.empty() && (open.back() == ' ' || open.back() == '\t' || open.back() == '\n')) open.pop_back();
        out(open + ">");
        rows_before(formula::kMaxRow + 1);
        out("</" + std::string(tag.name) + ">");
    }
    void sheet_data_end(std::string_view t) override {
        // Writes below the last existing row go just before </sheetData>.
        rows_before(formula::kMaxRow + 1);
        out(t);
    }
    void row_start(std::string_view t, const xml::Tag& tag) override {
        // Writes in earlier rows go in first as whole rows, which can set row_shifted_ before this
        // row is judged.
        rows_before(row_);
        cell_shifted_ = false;
        // An unnumbered row after an inserted row must be given its r, or it would be read as
        // following the inserted one.
        const bool numbered = row_implicit_ && row_shifted_;
        if (!writes_in_row(row_) && !numbered) return out(t);
        // New cells may lie outside the span the row declares: the hint goes.
        std::vector<std::pair<std::string, std::string>> attributes;
        if (numbered) attributes.emplace_back("r", std::to_string(row_));
        for (const auto& a : tag.attributes())
            if (a.first != "spans" || !writes_in_row(row_))
                attributes.emplace_back(std::string(a.first), std::string(a.second));
        // Only numbering is needed: the tag keeps its attributes and emptiness.
        if (!writes_in_row(row_)) return out(xml::write_tag(tag.name, attributes, tag.empty));
        if (!tag.empty) return out(xml::write_tag(tag.name, attributes, false));
        // <row r="5"/> with cells to write: opened here, closed in row_end.
        out(xml::write_tag(tag.name, attributes, false));
        // The name is kept so that row_end can close this row.
        row_name_ = std::string(tag.name);
    }
    void row_end(std::string_view t) override {
        // Taken before cells_before consumes the row's writes.
        const bool had_writes = writes_in_row(row_);
        // Writes beyond the row's last cell are appended before it closes.
        cells_before(formula::kMaxColumn + 1);
        if (!t.empty()) return out(t);
        if (had_writes) out("</" + row_name_ + ">");
    }
    void dimension(std::string_view t, const xml::Tag& tag) override {
        std::string_view ref;
        // Without writes that leave content, or with no ref, the dimension is kept as it is.
        if (!max_row_ || !tag.get("ref", ref)) return out(t);
        const std::string r(ref);
        uint32_t r1, c1, r2, c2;
        const size_t colon = r.find(':');
        if (colon == std::string::npos) {
            if (!formula::parse_cell(r.data(), r.size(), r1, c1)) return out(t);
            r2 = r1;
            c2 = c1;
        } else if (!formula::parse_cell(r.data(), colon, r1, c1) ||
                   !formula::parse_cell(r.data() + colon + 1, r.size() - colon - 1, r2, c2)) {
            return out(t);
        }
        // The dimension only grows: ref "A1:C5" with writes at E2 and B9 becomes "A1:E9". An
        // unparsable ref is kept unchanged.
        const uint32_t n1 = std::min(r1, min_row_), m1 = std::min(c1, min_col_), n2 = std::max(r2, max_row_),
                       m2 = std::max(c2, max_col_);
        // Unchanged bounds keep the piece byte for byte.
        if (n1 == r1 && m1 == c1 && n2 == r2 && m2 == c2) return out(t);
        std::vector<std::pair<std::string, std::string>> attributes;
        for (const auto& a : tag.attributes()) {
            if (a.first == "ref")
                attributes.emplace_back("ref", cell_name(key(n1, m1)) + ":" + cell_name(key(n2, m2)));
            else
                attributes.emplace_back(std::string(a.first), std::string(a.second));
        }
        out(xml::write_tag(tag.name, attributes, tag.empty));
    }

    void cell(RawCell& c) override {
        // Writes earlier in the row go in before this cell.
        cells_before(c.column);
        const uint64_t k = key(c.row, c.column);
        // A write at this cell replaces it whole, passing its old style.
        if (next_ != edit_.writes.end() && next_->first == k) {
            const std::string made = cell_xml(prefix_, k, next_->second, c.s);
            // A cell that vanishes moves the cells after it that go by their place.
            if (made.empty()) cell_shifted_ = true;
            out(made);
            ++next_;
            return;
        }
        // An entry here means the stored result is dropped and maybe replaced; an entry in unshare
        // means the formula is rewritten.
        const NewStored* stored = edit_.results.find(k, results_at_);
        const bool drop = stored != nullptr;
        auto un = edit_.unshare.find(k);
        const bool numbered = c.implicit && (cell_shifted_ || row_shifted_);
        if (!drop && un == edit_.unshare.end()) {
            if (numbered) {
                // A cell that goes by its place, after a new one: its position written.
                const xml::Tag tag = xml::read_tag(c.pieces[0]);
                std::string first = "<" + std::string(tag.name) + " r=\"" + cell_name(k) + "\"";
                // The rest of the start tag follows "<" and the name, so r comes first: "<c
                // s=\"3\">" at C5 becomes "<c r=\"C5\" s=\"3\">".
                first.append(c.pieces[0], 1 + tag.name.size(), std::string::npos);
                out(first);
                for (size_t i = 1; i < c.pieces.size(); ++i) out(c.pieces[i]);
                return;
            }
            // Untouched cells are copied piece for piece.
            for (const std::string& p : c.pieces) out(p);
            return;
        }
        // The cell again, without its stored result (and its type, which
        // was the result's) or with its new one, or with its own formula in
        // place of a share.
        const xml::Tag tag = xml::read_tag(c.pieces[0]);
        std::vector<std::pair<std::string, std::string>> attributes;
        // Rebuilt from scratch, so an unnumbered cell is given its position here whatever the
        // shifts.
        if (c.implicit) attributes.emplace_back("r", cell_name(k));
        for (const auto& a : tag.attributes())
            if (!(drop && a.first == "t")) attributes.emplace_back(std::string(a.first), std::string(a.second));
        const NewStored* result = drop && stored->kind != Kind::none ? stored : nullptr;
        if (result) {
            const Kind kind = result->kind;
            // A number needs no t; text is "str", boolean "b", any other kind "e".
            if (kind != Kind::number)
                attributes.emplace_back("t", kind == Kind::text ? "str" : kind == Kind::boolean ? "b" : "e");
        }
        const std::string name(tag.name);
        std::string body;
        size_t after_formula = 0;  // where the new result goes: after <f>
        int depth = 0, skipping = 0;
        // The closing </c> is left out and written anew below; a cell written as one empty tag has
        // no other pieces.
        const size_t last = tag.empty ? c.pieces.size() : c.pieces.size() - 1;
        xml::Classifier classify;
        for (size_t i = 1; i < last; ++i) {
            const std::string& p = c.pieces[i];
            const Piece kind = classify(p);
            // skipping counts nesting inside a dropped element until its end tag.
            if (skipping) {
                if (kind == Piece::start) ++skipping;
                else if (kind == Piece::end) --skipping;
                continue;
            }
            if ((kind == Piece::start || kind == Piece::empty) && depth == 0) {
                const xml::Tag tag = xml::read_tag(p);
                const std::string_view l = tag.local();
                const bool formula = l == "f" && un != edit_.unshare.end();
                // With a drop, v and `is` go; an unshared formula is written as a plain <f>
                // holding its own text, without the share's attributes.
                if ((drop && (l == "v" || l == "is")) || formula) {
                    if (formula) {
                        const std::string f(tag.name);
                        body += "<" + f + ">";
                        xml::escape_text(body, un->second.data(), un->second.size());
                        body += "</" + f + ">";
                    }
                    // A dropped empty tag has nothing to skip.
                    if (kind == Piece::start) skipping = 1;
                    continue;
                }
            }
            if (kind == Piece::start) ++depth;
            else if (kind == Piece::end) --depth;
            body += p;
            // The new <v> goes right after <f>; with no f it goes at the start of the body.
            if (depth == 0 && ((kind == Piece::end && xml::local_of(xml::end_name(p)) == "f") ||
                               (kind == Piece::empty && xml::read_tag(p).local() == "f")))
                after_formula = body.size();
        }
        if (result) {
            const std::string_view prefix = tag.prefix();
            std::string v;
            // The 7 bytes are "<", "v>", "</" and "v>", with the prefix twice.
            v.reserve(2 * prefix.size() + result->text.size() + 7);
            v += '<';
            v += prefix;
            v += "v>";
            xml::escape_text(v, result->text.data(), result->text.size());
            v += "</";
            v += prefix;
            v += "v>";
            body.insert(after_formula, v);
        }
        // With nothing left in the body the cell is written as one empty tag.
        out(xml::write_tag(name, attributes, body.empty()));
        if (!body.empty()) {
            out(body);
            out("</" + name + ">");
        }
    }

private:
    const SheetEdit& edit_;
    const Pieces& emit_;
    std::map<uint64_t, CellWrite>::const_iterator next_;
    size_t results_at_ = 0;  // where the last look-up in edit_.results ended
    std::string buffer_, row_name_;
    bool row_shifted_ = false;   // a new row went in: rows that go by their place are numbered
    bool cell_shifted_ = false;  // the same for cells, in the current row
    uint32_t min_row_ = 0, max_row_ = 0, min_col_ = 0, max_col_ = 0;
};

}  // namespace

// A part that the package does not hold is skipped without error.
void scan_sheet(Package& package, const std::string& part, SheetVisitor& visitor) {
    Entry* e = package.find(part);
    if (!e) return;
    Scanner scanner(package, part, visitor);
    // The part's bytes are parsed through the package's expat instance into the scanner.
    xml::stream_tokens(package.expat, [&](const Pieces& each) { package.pieces(part, each); }, scanner,
                       package.shown + ": " + part);
}

namespace {

// Reads where the rows and cells of a part stand, nothing else.
class Positions : public SheetTokens {
public:
    // Neither pieces nor contents are kept: only the row and column checks run, so bad positions
    // throw as in a scan.
    explicit Positions(const std::string& part) : SheetTokens(part, false, false) {}

protected:
    void pass(std::string_view) override {}
    void cell(RawCell&) override {}
};

}  // namespace

void scan_positions(Package& package, const std::string& part) {
    if (!package.find(part)) return;
    Positions positions(part);
    xml::stream_tokens(package.expat, [&](const Pieces& each) { package.pieces(part, each); }, positions,
                       package.shown + ": " + part);
}

void patch_sheet(Package& package, const std::string& part, const SheetEdit& edit, const Pieces& emit) {
    // There is no check here that the part exists.
    Patcher patcher(part, edit, emit);
    // The part was read through expat by the scan that decided the edit.
    xml::split_tokens([&](const Pieces& each) { package.pieces(part, each); }, patcher);
    // Sends what is left in the buffer.
    patcher.flush();
}

// Writes are grouped by row as in rows_before, with no prefix and no old style, so emptied cells
// produce nothing.
std::string new_sheet(const SheetEdit& edit) {
    std::string rows;
    uint32_t r = 0, max_row = 0, max_col = 0;
    std::string cells;
    for (const auto& w : edit.writes) {
        if (key_row(w.first) != r) {
            // A row whose writes all vanished is left out.
            if (!cells.empty()) rows += row_xml("", r, cells);
            cells.clear();
            r = key_row(w.first);
        }
        const std::string c = cell_xml("", w.first, w.second, std::string());
        if (!c.empty()) {
            cells += c;
            max_row = std::max(max_row, r);
            max_col = std::max(max_col, key_column(w.first));
        }
    }
    if (!cells.empty()) rows += row_xml("", r, cells);
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
    // "A1" when nothing was written; otherwise A1 to the largest row and column, which may come
    // from different cells: writes at C2 and A5 give "A1:C5".
    out += "<dimension ref=\"" + (max_row ? "A1:" + cell_name(key(max_row, max_col)) : std::string("A1")) + "\"/>";
    // Fixed minimal view, format and margin elements around the data.
    out += "<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
    out += rows.empty() ? "<sheetData/>" : "<sheetData>" + rows + "</sheetData>";
    out += "<pageMargins left=\"0.75\" right=\"0.75\" top=\"1\" bottom=\"1\" header=\"0.5\" footer=\"0.5\"/>";
    out += "</worksheet>";
    return out;
}

}  // namespace tp::pkg
