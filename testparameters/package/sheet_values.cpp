// The worksheet values reader (sheet_values.hpp): a handler of parse events
// that keeps to what the library's worksheet parser does, and the loop that
// inflates the part, feeds the parse in the library's pieces and hands rows
// on once they are safe.
#include "package/sheet_values.hpp"

#include "package/error.hpp"
#include "package/references.hpp"
#include "package/xml.hpp"
#include "package/xml_plain.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace tp::pkg::values {

const char* const kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

namespace {

// Thrown by the handler where the reader cannot vouch for what the library
// makes of the part: the rows from `position` on are the library's.
struct Unknown {
    uint64_t position;
};

bool digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// An unsigned decimal, bounded; false when it is none or too large.
bool small_number(const char* s, uint64_t bound, uint64_t& out) {
    if (!digits(s)) return false;
    uint64_t v = 0;
    for (; *s; ++s) {
        v = v * 10 + (uint64_t)(*s - '0');
        if (v > bound) return false;
    }
    out = v;
    return true;
}

// Whether the library's int() or float() reads `s` as this reader's caller
// does (Python's own conversions of the plain forms: sign, digits, point,
// exponent; no blanks, underscores or words).
bool plain_number(const std::string& s) {
    size_t i = 0, n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t mantissa = 0;
    bool point = false;
    while (i < n && ((s[i] >= '0' && s[i] <= '9') || (s[i] == '.' && !point))) {
        if (s[i] == '.')
            point = true;
        else
            ++mantissa;
        ++i;
    }
    if (!mantissa) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exponent = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exponent;
        if (!exponent) return false;
    }
    return i == n;
}

// A cell reference of the plain form (A1 to ZZZ9...): its column. The
// library reads other forms too, or fails on them: those are its own.
bool reference_column(const char* s, uint32_t& column) {
    uint32_t col = 0;
    int letters = 0;
    for (; *s >= 'A' && *s <= 'Z'; ++s, ++letters) col = col * 26 + (uint32_t)(*s - 'A' + 1);
    if (letters < 1 || letters > 3 || !digits(s)) return false;
    column = col;
    return true;
}

bool has_prefix(const char* name) { return std::strchr(name, ':') != nullptr; }

// Attributes that bind namespaces: a default namespace set anew, or the
// worksheet namespace under a prefix, changes what the library takes for
// its elements.
bool rebinds(const char** a, bool root) {
    for (; *a; a += 2) {
        if (std::strncmp(a[0], "xmlns", 5) != 0) continue;
        if (a[0][5] == 0 && !root) return true;
        if (a[0][5] == ':' && std::strcmp(a[1], kMainNamespace) == 0) return true;
    }
    return false;
}

// Whether a run or an inline string has attributes of its own, which the
// library's text classes refuse (those in a namespace it drops).
bool own_attributes(const char** a) {
    for (; *a; a += 2)
        if (!has_prefix(a[0]) && std::strcmp(a[0], "xmlns") != 0) return true;
    return false;
}

enum class Cell : uint8_t { number, shared, boolean, inline_string, text, iso_date };

struct Reader : xml::Handler {
    const Options& opt;
    // Rows (or runs of empty rows) read and not yet handed on, with the
    // offset their end lies before: a ring of slots, oldest at `head`, which
    // keep their rows' buffers for the rows read after them.
    struct Pending {
        uint64_t end = 0;
        uint64_t empty = 0;  // a run of that many empty rows, or a row (0)
        Row row;
    };
    std::vector<Pending> ring = std::vector<Pending>(64);
    size_t head = 0, queued = 0;

    Pending& front() { return ring[head]; }
    void pop_front() {
        head = (head + 1) & (ring.size() - 1);
        --queued;
    }
    Pending& push_back(uint64_t end, uint64_t empty) {
        if (queued == ring.size()) {
            std::vector<Pending> larger(ring.size() * 2);
            for (size_t i = 0; i < queued; ++i) std::swap(larger[i], ring[(head + i) & (ring.size() - 1)]);
            ring.swap(larger);
            head = 0;
        }
        Pending& slot = ring[(head + queued++) & (ring.size() - 1)];
        slot.end = end;
        slot.empty = empty;
        return slot;
    }
    uint64_t handed = 0;        // rows handed on
    uint64_t counter = 0;       // rows yielded so far (the next position)
    uint64_t row_number = 0;    // the library's row counter
    uint64_t end_offset = 0;    // where the piece being parsed ends
    std::string skeleton_start, root_name, leading, trailing;
    bool leading_sent = false, leading_ready = false, trailing_ready = false;

    int depth = 0;
    bool between_rows = false;  // the last event was the sheet data's start or a row's end
    enum class Zone : uint8_t { top, data, done } zone = Zone::top;
    int capture_depth = 0;  // >0 while an element outside the data is copied
    std::string* capture = nullptr;

    // the row and cell being read
    Row row;
    uint64_t row_index = 0;
    uint32_t column = 0, col_counter = 0, style = 0;
    Cell type = Cell::number;
    bool styled = false, has_v = false, in_v = false, has_is = false;
    // formulas, for the extras
    bool has_f = false, in_f = false;
    std::string f, f_type, f_si, cell_ref;
    struct Master {
        uint32_t row, column;
        std::string text;
    };
    std::unordered_map<std::string, Master> masters;
    struct SharedUse {
        size_t formula;
        std::string si;
        bool placed;  // the cell's reference was read
        uint32_t row, column;
    };
    std::vector<SharedUse> shared_users;
    bool error_type = false;
    int is_t = 0, run_t = 0;  // in <is>: plain texts seen, texts of the current run
    bool in_text = false, in_run = false;
    std::string v, plain, runs;
    Value beyond;  // a cell beyond the first seven columns

    explicit Reader(const Options& o) : opt(o) {}
    bool wants_other() const override { return false; }

    // A document of the root element around `body`.
    std::string document(const std::string& body) const {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + skeleton_start + body + "</" + root_name + ">";
    }

    [[noreturn]] void unknown() { throw Unknown{counter}; }

    void copy_start(const char* name, const char** a) {
        std::string& out = *capture;
        out += '<';
        out += name;
        for (; *a; a += 2) {
            out += ' ';
            out += a[0];
            out += "=\"";
            xml::escape_attribute(out, a[1]);
            out += '"';
        }
        out += '>';
    }

    void start(const char* name, const char** a) override {
        between_rows = false;
        ++depth;
        if (depth == 1) {
            if (has_prefix(name) || rebinds(a, true)) unknown();
            const char* ns = xml::attribute(a, "xmlns");
            if (!ns || std::strcmp(ns, kMainNamespace) != 0) unknown();
            root_name = name;
            std::string* keep = capture;
            capture = &skeleton_start;
            copy_start(name, a);
            capture = keep;
            return;
        }
        if (zone != Zone::data || depth == 2) {
            if (rebinds(a, false)) unknown();
        }
        if (capture_depth) {
            if (std::strcmp(name, "row") == 0 || std::strcmp(name, "sheetData") == 0) unknown();
            if (opt.extras && capture_depth == 1 && std::strcmp(name, "mergeCell") == 0)
                if (const char* ref = xml::attribute(a, "ref")) opt.extras->merged.push_back(ref);
            copy_start(name, a);
            ++capture_depth;
            return;
        }
        if (depth == 2) {
            if (std::strcmp(name, "sheetData") == 0) {
                if (zone != Zone::top) unknown();  // a second one: its rows count too
                zone = Zone::data;
                leading_ready = true;
                between_rows = true;
                return;
            }
            if (std::strcmp(name, "row") == 0) unknown();
            capture = zone == Zone::top ? &leading : &trailing;
            copy_start(name, a);
            capture_depth = 1;
            return;
        }
        // Inside the sheet data: rows, cells and their values only (a name
        // with a prefix matches none of them).
        if (in_v) unknown();
        if (depth == 4) {
            if (name[0] != 'c' || name[1]) unknown();
            start_cell(a);
        } else if (depth == 5) {
            if (name[0] == 'v' && !name[1]) {
                if (*a) check_plain(a);
                if (!has_v) {
                    has_v = in_v = true;
                    v.clear();
                }
            } else if (name[0] == 'f' && !name[1]) {
                if (*a) check_plain(a);
                if (opt.extras && !has_f) {
                    has_f = in_f = true;
                    f.clear();
                    const char* t = xml::attribute(a, "t");
                    const char* si = xml::attribute(a, "si");
                    f_type = t ? t : "";
                    f_si = si ? si : "";
                }
            } else if (std::strcmp(name, "is") == 0) {
                if (own_attributes(a) || rebinds(a, false)) unknown();
                if (has_is) unknown();  // the library reads the first; not worth telling apart
                has_is = true;
                is_t = 0;
                plain.clear();
                runs.clear();
            } else {
                unknown();
            }
        } else if (depth == 3) {
            if (std::strcmp(name, "row") != 0) unknown();
            start_row(a);
        } else if (depth == 6 && has_is && !in_run) {
            if (rebinds(a, false)) unknown();
            if (name[0] == 't' && !name[1]) {
                if (++is_t > 1) unknown();
                in_text = true;
            } else if (name[0] == 'r' && !name[1]) {
                if (own_attributes(a)) unknown();
                in_run = true;
                run_t = 0;
            } else {
                unknown();
            }
        } else if (depth == 7 && in_run && name[0] == 't' && !name[1]) {
            if (rebinds(a, false)) unknown();
            if (++run_t > 1) unknown();
            in_text = true;
        } else {
            unknown();  // children of values and texts, formatting of runs
        }
    }

    // Attributes of an element the library reads no attribute of: only a
    // namespace binding matters.
    void check_plain(const char** a) {
        if (rebinds(a, false)) unknown();
    }

    void end(const char* name) override {
        between_rows = false;
        if (capture_depth) {
            *capture += "</";
            *capture += name;
            *capture += '>';
            if (--capture_depth == 0) capture = nullptr;
        } else if (zone == Zone::data) {
            if (depth == 2) {
                zone = Zone::done;
            } else if (depth == 3) {
                end_row();
                between_rows = true;
            } else if (depth == 4) {
                end_cell();
            } else if (depth == 5) {
                in_v = in_f = false;
            } else if (depth == 6) {
                in_text = in_run = false;
            } else if (depth == 7) {
                in_text = false;
            }
        } else if (depth == 1) {
            trailing_ready = true;
        }
        --depth;
    }

    void text(const char* s, int len) override {
        if (capture_depth) {
            xml::escape_text(*capture, s, (size_t)len);
        } else if (in_v) {
            v.append(s, (size_t)len);
        } else if (in_f) {
            f.append(s, (size_t)len);
        } else if (in_text) {
            (in_run ? runs : plain).append(s, (size_t)len);
        }
    }

    void start_row(const char** a) {
        const char* r = nullptr;
        for (; *a; a += 2) {
            const char* k = a[0];
            if (k[0] == 'r' && !k[1]) r = a[1];
            else if (k[0] == 'x' && std::strncmp(k, "xmlns", 5) == 0 && rebinds(a, false)) unknown();
        }
        if (r) {
            if (!small_number(r, (uint64_t)1 << 60, row_index)) unknown();
        } else {
            row_index = row_number + 1;
            if (row_index > (uint64_t)1 << 60) unknown();
        }
        row_number = row_index;
        col_counter = 0;
        for (Value& cell : row.cells) clear(cell);
        row.dated_beyond.clear();
    }

    void start_cell(const char** a) {
        const char *t = nullptr, *s = nullptr, *r = nullptr;
        for (; *a; a += 2) {
            const char* k = a[0];
            if (k[1] == 0) {
                if (k[0] == 'r') r = a[1];
                else if (k[0] == 's') s = a[1];
                else if (k[0] == 't') t = a[1];
            } else if (k[0] == 'x' && std::strncmp(k, "xmlns", 5) == 0 && rebinds(a, false)) {
                unknown();
            }
        }
        if (!t || (t[0] == 'n' && !t[1])) type = Cell::number;
        else if (t[0] == 's' && !t[1]) type = Cell::shared;
        else if (t[0] == 'b' && !t[1]) type = Cell::boolean;
        else if (std::strcmp(t, "inlineStr") == 0) type = Cell::inline_string;
        else if (t[0] == 'd' && !t[1]) type = Cell::iso_date;
        else type = Cell::text;  // "e", "str" and types the library leaves as written
        if (type == Cell::iso_date && opt.extras) opt.extras->iso_dates = true;
        error_type = t && t[0] == 'e' && !t[1];
        styled = false;
        style = 0;
        if (s && *s) {
            uint64_t id = 0;
            if (!small_number(s, 0xFFFFFFFFu, id)) unknown();
            style = (uint32_t)id;
            styled = true;
        }
        if (r) {
            if (!reference_column(r, column)) unknown();
        } else {
            column = col_counter + 1;
        }
        col_counter = column;
        has_v = in_v = has_is = in_text = in_run = false;
        has_f = in_f = false;
        if (opt.extras) cell_ref = r ? r : "";
    }

    bool is_date_style() const {
        return styled && style < opt.date_styles.size() && opt.date_styles[style];
    }

    static void clear(Value& value) {
        value.kind = Kind::empty;
        value.truth = false;
        value.style = 0;
        value.index = 0;
        value.text.clear();
    }

    void end_cell() {
        const bool v_filled = has_v && !v.empty();
        // Into the row's cell itself (a cell repeated replaces the one
        // before), or into a scratch value beyond the first seven columns.
        Value& value = column >= 1 && column <= (uint32_t)kColumns ? row.cells[column - 1] : beyond;
        clear(value);
        switch (type) {
        case Cell::number:
            if (has_v && !v.empty()) {
                if (!plain_number(v)) unknown();
                value.kind = Kind::number;
                value.style = style;
                if (column > kColumns && is_date_style()) row.dated_beyond.emplace_back(v, style);
                value.text.swap(v);
            }
            break;
        case Cell::shared:
            if (has_v && !v.empty()) {
                uint64_t i = 0;
                if (!small_number(v.c_str(), 0xFFFFFFFFu, i) || i >= opt.strings) unknown();
                value.kind = Kind::shared;
                value.index = (uint32_t)i;
            }
            break;
        case Cell::boolean:
            if (has_v && !v.empty()) {
                const char* p = v.c_str();
                if (*p == '+' || *p == '-') ++p;
                if (!digits(p)) unknown();
                value.kind = Kind::boolean;
                value.truth = std::strspn(p, "0") != std::strlen(p);
            }
            break;
        case Cell::inline_string:
            if (has_is) {
                value.kind = Kind::text;
                value.text.assign(plain).append(runs);
            }
            break;
        case Cell::text:
            if (has_v && !v.empty()) {
                value.kind = Kind::text;
                value.text.swap(v);
            }
            break;
        case Cell::iso_date:
            if (has_v && !v.empty()) unknown();
            break;
        }
        if (opt.extras) note_extras(v_filled);
    }

    // Formulas and error cells of the first seven columns, by the row the
    // library counts; shared formulas are remembered wherever they stand.
    void note_extras(bool v_filled) {
        Extras& x = *opt.extras;
        if (!has_f) {  // no formula: at most an error value, which needs no place of its own
            if (column >= 1 && column <= (uint32_t)kColumns && error_type && (has_v || has_is))
                x.errors.emplace_back(row_index, column);
            return;
        }
        uint32_t rr = 0, cc = 0;
        const bool placed = formula::parse_cell(cell_ref.c_str(), cell_ref.size(), rr, cc);
        if (has_f && f_type == "shared" && !f.empty() && !f_si.empty() && placed) masters[f_si] = Master{rr, cc, f};
        if (column < 1 || column > (uint32_t)kColumns) return;
        if (error_type && (has_f ? v_filled : (has_v || has_is))) x.errors.emplace_back(row_index, column);
        if (!has_f || f_type == "dataTable") return;
        Extras::Formula formula;
        formula.row = row_index;
        formula.column = column;
        formula.text = f;
        const bool text_result = type == Cell::text || type == Cell::shared || type == Cell::inline_string;
        formula.has_result = has_v && (v_filled || text_result);
        if (f_type == "shared" && f.empty()) {
            formula.known = false;
            shared_users.push_back(SharedUse{x.formulas.size(), f_si, placed, rr, cc});
        }
        x.formulas.push_back(std::move(formula));
    }

    // Shared formulas moved from their master to each cell that uses them.
    void finish_extras() {
        if (!opt.extras) return;
        for (const SharedUse& use : shared_users) {
            Extras::Formula& formula = opt.extras->formulas[use.formula];
            auto m = masters.find(use.si);
            std::string moved;
            if (m == masters.end() || !use.placed) continue;
            if (formula::translate(m->second.text, (long)use.row - (long)m->second.row,
                                   (long)use.column - (long)m->second.column, moved)) {
                formula.text = moved;
                formula.known = true;
            }
        }
    }

    void end_row() {
        if (row_index < counter + opt.first_row) return;  // not above the row before: dropped
        const uint64_t gap = row_index - (counter + opt.first_row);
        if (gap) push_back(end_offset, gap);
        counter += gap;
        std::swap(push_back(end_offset, 0).row, row);
        ++counter;
    }
};

// Hands on what is safe: the leading document, then the rows whose end lies
// `window` bytes or more behind `offset` (all, when `all`).
void hand_on(Reader& r, Sink& sink, uint64_t offset, bool all) {
    if (!r.leading_sent) {
        if (!r.leading_ready && !all) return;
        r.leading_sent = true;
        sink.leading(r.leading.empty() ? std::string() : r.document(r.leading + "<sheetData/>"));
    }
    while (r.queued) {
        Reader::Pending& next = r.front();
        if (!all && next.end + r.opt.window > offset) return;
        // Taken off the ring first: the sink may throw, and the row is handed on once.
        r.pop_front();
        if (next.empty) {
            r.handed += next.empty;
            sink.empty_rows(next.empty);
        } else {
            ++r.handed;
            sink.row(next.row);
        }
    }
}

// Whether the part's text is UTF-8 by its start (a byte order mark, the XML
// declaration's encoding), so that its ASCII reads as itself.
bool declared_utf8(const std::string& head) {
    const size_t at = head.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    if (head.compare(at, 5, "<?xml") != 0) {
        const char c = head.size() > at + 1 ? head[at + 1] : 0;
        return head.size() > at && head[at] == '<' && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    }
    const size_t close = head.find("?>", at);
    if (close == std::string::npos) return false;
    const std::string declaration = head.substr(at, close - at);
    const size_t key = declaration.find("encoding");
    if (key == std::string::npos) return true;
    const size_t quote = declaration.find_first_of("\"'", key);
    if (quote == std::string::npos) return false;
    const size_t last = declaration.find(declaration[quote], quote + 1);
    if (last == std::string::npos) return false;
    std::string name = declaration.substr(quote + 1, last - quote - 1);
    for (char& c : name) c = (char)(c | 0x20);
    return name == "utf-8";
}

// Feeds the part's text to the reader: through expat up to the sheet data's
// start tag, then the rows that keep to the plain subset through the
// scanner (xml_plain.hpp), and each row that does not through expat, up to
// its end tag, after which the scanner goes on; from the end of the sheet
// data on, expat again. Expat sees nothing of the rows scanned: they are
// whole elements, so what it reads stays well-formed exactly where the part
// is.
class Feed {
public:
    Feed(xml::Stream& stream, Reader& reader, bool plain)
        : stream_(stream), reader_(reader), mode_(plain ? Mode::head : Mode::expat) {}

    void feed(const char* data, size_t n) {
        if (mode_ == Mode::expat) return stream_.feed(data, n);
        // (The scanner reads a copy of its own: a piece that follows no
        // held text needs none here.)
        if (mode_ != Mode::head && held_.empty()) return rows(data, n);
        held_.append(data, n);
        std::string text;
        text.swap(held_);
        if (mode_ == Mode::head) return head(text);
        rows(text.data(), text.size());
    }

    void finish() {
        std::string text;
        text.swap(held_);
        to_expat(text.data(), text.size());
        stream_.finish();
    }

private:
    enum class Mode : unsigned char {
        head,   // before the sheet data: held until its start tag
        rows,   // rows through the scanner
        row,    // a row through expat, to its end
        expat,  // the rest through expat
    };
    static constexpr size_t kMostHeld = 1 << 20;
    static constexpr int kMostDeclined = 64;  // rows through expat before all of them go there
    static constexpr size_t kMostRow = 64 * 1024;  // the longest row the scanner waits for

    bool between_rows() const {
        return reader_.zone == Reader::Zone::data && reader_.depth == 2 && reader_.between_rows;
    }

    // (`data` never lies in held_, which is let go.)
    void to_expat(const char* data, size_t n) {
        mode_ = Mode::expat;
        std::string().swap(held_);
        stream_.feed(data, n);
    }

    void head(std::string& text) {
        const size_t tag = text.find("<sheetData", searched_);
        const size_t close = tag == std::string::npos ? tag : text.find('>', tag);
        if (close == std::string::npos) {
            if (text.size() > kMostHeld) return to_expat(text.data(), text.size());
            if (tag == std::string::npos) searched_ = text.size() > 10 ? text.size() - 10 : 0;
            held_.swap(text);
            return;
        }
        // Expat's last event must be the sheet data's start: the text found
        // may lie in a comment or an attribute value, or open no rows.
        stream_.feed(text.data(), close + 1);
        if (!between_rows() || !declared_utf8(text)) return to_expat(text.data() + close + 1, text.size() - close - 1);
        mode_ = Mode::rows;
        rows(text.data() + close + 1, text.size() - close - 1);
    }

    void rows(const char* data, size_t n) {
        while (n) {
            if (mode_ == Mode::rows) {
                xml::PlainElements::Stop stop;
                const size_t read = scanner_.scan(data, n, reader_, stop);
                data += read;
                n -= read;
                if (stop == xml::PlainElements::Stop::more && n <= kMostRow) {
                    held_.assign(data, n);
                    return;
                }
                // (A longer row goes to expat: the scanner reads a row anew
                // as each piece of it comes.)
                if (stop == xml::PlainElements::Stop::close || ++declined_ > kMostDeclined) return to_expat(data, n);
                mode_ = Mode::row;
                continue;
            }
            // Expat up to the next text that may end the row: it has, when
            // expat's last event then is a row's end (the text may lie in a
            // comment, a CDATA section or an attribute value).
            const char* end = data + n;
            const char* at = std::search(data, end, kRowEnd, kRowEnd + 5);
            if (at == end) {
                const size_t keep = n < 4 ? n : 4;  // the start of "</row" perhaps
                stream_.feed(data, n - keep);
                held_.assign(end - keep, keep);
                return;
            }
            const char* q = at + 5;
            while (q < end && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')) ++q;
            if (q == end) {
                if ((size_t)(end - at) > kMostHeld) return to_expat(data, n);
                stream_.feed(data, (size_t)(at - data));
                held_.assign(at, end);
                return;
            }
            const size_t upto = (size_t)(q - data) + (*q == '>' ? 1 : 0);
            reader_.between_rows = false;
            stream_.feed(data, upto);
            data += upto;
            n -= upto;
            if (*q == '>' && between_rows()) mode_ = Mode::rows;
        }
    }

    static constexpr char kRowEnd[] = "</row";
    xml::Stream& stream_;
    Reader& reader_;
    Mode mode_;
    std::string held_;  // the text not yet read: the head, or the start of a row
    size_t searched_ = 0;
    int declined_ = 0;
    xml::PlainElements scanner_;
};

}  // namespace

uint64_t read_sheet(const zip::Archive& archive, const zip::Entry& entry, zip::Inflater& inflater,
                    const expat::CAPI& api, const Options& options, Sink& sink) {
    Reader reader(options);
    xml::Stream stream(api, reader, false, entry.name);
    Feed feed(stream, reader, options.plain_rows);
    uint64_t offset = 0;  // the bytes of the part read
    try {
        archive.read(entry, inflater, UINT64_MAX, [&](const char* data, size_t n) {
            // In pieces aligned as the library's reads are, so that a row's
            // end is known to the piece.
            while (n) {
                const size_t room = options.piece - (size_t)(offset % options.piece);
                const size_t take = n < room ? n : room;
                reader.end_offset = offset + take;
                try {
                    feed.feed(data, take);
                } catch (const Error&) {
                    throw Unknown{reader.handed};
                }
                offset += take;
                data += take;
                n -= take;
                hand_on(reader, sink, offset, false);
            }
        });
        try {
            feed.finish();
        } catch (const Error&) {
            throw Unknown{reader.handed};
        }
    } catch (const Unknown& u) {
        return u.position < reader.handed ? u.position : reader.handed;
    } catch (const Error&) {
        return reader.handed;  // the archive's complaint: a size, a CRC, the data
    }
    hand_on(reader, sink, offset, true);
    reader.finish_extras();
    sink.trailing(reader.trailing.empty() ? std::string() : reader.document("<sheetData/>" + reader.trailing));
    return kNoStop;
}

// ---------------------------------------------------------------------------
// Shared strings

namespace {

struct StringsReader : xml::Handler {
    std::vector<std::string>& out;
    bool odd = false;  // anything beyond plain texts and runs without formatting
    int depth = 0;
    bool in_si = false, in_text = false, in_run = false;
    int plain_t = 0, run_t = 0;
    std::string plain, runs;

    explicit StringsReader(std::vector<std::string>& o) : out(o) {}
    bool wants_text() const override { return !odd; }

    void start(const char* name, const char** a) override {
        ++depth;
        if (odd) return;
        if (depth == 1) {
            const char* ns = xml::attribute(a, "xmlns");
            if (has_prefix(name) || rebinds(a, true) || !ns || std::strcmp(ns, kMainNamespace) != 0) odd = true;
            return;
        }
        if (rebinds(a, false) || has_prefix(name)) {
            odd = true;
            return;
        }
        if (depth == 2) {
            if (std::strcmp(name, "si") != 0 || own_attributes(a)) odd = true;
            in_si = true;
            plain_t = 0;
            plain.clear();
            runs.clear();
        } else if (depth == 3 && std::strcmp(name, "t") == 0) {
            if (++plain_t > 1) odd = true;
            in_text = true;
        } else if (depth == 3 && std::strcmp(name, "r") == 0) {
            if (own_attributes(a)) odd = true;
            in_run = true;
            run_t = 0;
        } else if (depth == 4 && in_run && std::strcmp(name, "t") == 0) {
            if (++run_t > 1) odd = true;
            in_text = true;
        } else {
            odd = true;  // formatting, phonetic runs, elements inside texts
        }
    }

    void end(const char*) override {
        if (!odd) {
            if (depth == 2) {
                std::string text = plain + runs;
                // The library deletes every "x005F_" of a shared string.
                size_t at = 0;
                while ((at = text.find("x005F_", at)) != std::string::npos) text.erase(at, 6);
                out.push_back(std::move(text));
                in_si = false;
            } else if (depth == 3) {
                in_text = in_run = false;
            } else if (depth == 4) {
                in_text = false;
            }
        }
        --depth;
    }

    void text(const char* s, int len) override {
        if (in_text && !odd) (in_run ? runs : plain).append(s, (size_t)len);
    }
};

}  // namespace

bool read_strings(const zip::Archive& archive, const zip::Entry& entry, zip::Inflater& inflater,
                  const expat::CAPI& api, std::vector<std::string>& out) {
    StringsReader reader(out);
    xml::Stream stream(api, reader, false, entry.name);
    archive.read(entry, inflater, UINT64_MAX, [&](const char* data, size_t n) { stream.feed(data, n); });
    stream.finish();
    return !reader.odd;
}

std::string read_prefix(const zip::Archive& archive, const zip::Entry& entry, zip::Inflater& inflater,
                        uint64_t most) {
    struct Enough {};
    std::string out;
    try {
        archive.read(entry, inflater, UINT64_MAX, [&](const char* data, size_t n) {
            out.append(data, (size_t)std::min<uint64_t>(n, most - out.size()));
            if (out.size() >= most && entry.size > most) throw Enough{};
        }, (size_t)std::min<uint64_t>(most, 64 * 1024));
    } catch (const Enough&) {
    }
    return out;
}

}  // namespace tp::pkg::values
