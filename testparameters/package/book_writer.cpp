/*
 * Plans and writes a saved copy of a workbook package, with cell writes on existing sheets and
 * whole new sheets. set and add_sheet collect targets_. prepare then gathers every sheet's
 * formulas, refuses writes into array-formula ranges or table header rows, decides which stored
 * formula results are dropped or recomputed, gives date writes a date cell format, drops chart
 * series caches and flags pivot caches that read changed cells, and patches the workbook, styles,
 * app properties, relationship and content-type parts. Rewritten parts go into replaced_ keyed by
 * lowercased name, dropped ones into removed_, and new sheet parts into added_. write must follow
 * prepare: it streams every entry in package order, patching target sheets and substituting or
 * skipping parts, then appends the new ones.
 */
#include "package/book_writer.hpp"

#include "package/calc_model.hpp"
#include "package/cell_table.hpp"
#include "package/error.hpp"
#include "package/text.hpp"

#include <algorithm>
#include <cstdlib>

namespace tp::pkg {
namespace {

// Content types are matched by exact string equality with p_.content_type, so an entry whose
// recorded type differs in any character is not treated as a chart, pivot cache or pivot table.
const char kChartType[] = "application/vnd.openxmlformats-officedocument.drawingml.chart+xml";
const char kPivotCacheType[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.pivotCacheDefinition+xml";
const char kPivotTableType[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.pivotTable+xml";
// kWorksheetType and kWorksheetRel are written for each sheet part that patched_workbook adds;
// kRelationshipsNs is looked for among the workbook root's namespace declarations to find the
// prefix for r:id.
const char kWorksheetType[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
const char kWorksheetRel[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
const char kRelationshipsNs[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Collects the pieces of a part held in memory.
struct Collect : xml::TokenSink {
    // Tokens are kept in stream order, and concatenating them (joined) gives the part's text back,
    // which is how the rewriters below copy what they leave alone.
    std::vector<std::string> pieces;
    void token(const char* s, size_t n) override { pieces.emplace_back(s, n); }
};

// The most a part that the writer holds whole (the workbook part, a chart, a
// pivot cache definition, the styles) may unpack to: what is larger is no
// such part, and is refused rather than held.
constexpr uint64_t kMaxHeldPart = (uint64_t)256 << 20;

std::vector<std::string> pieces_of(Package& p, const std::string& part) {
    Collect c;
    const Entry* entry = p.find(part);
    // The recorded unpacked size is checked before the bytes are fetched, so an oversized entry is
    // refused without being read; an entry already loaded skips the check. plan catches only
    // Unpatchable, so this Error reaches its caller.
    if (entry && !entry->loaded && entry->origin->unpacked_size(entry->index) > kMaxHeldPart)
        throw Error(p.shown + ": " + part + ": a part this large cannot be one the save rewrites; nothing was written");
    const std::string* data = p.bytes(part);
    // A part the package gives no bytes for yields no pieces, so callers see an empty part rather
    // than an error.
    if (!data) return c.pieces;
    xml::stream_tokens(p.expat, [&](const Pieces& each) { each(data->data(), data->size()); }, c,
                       p.shown + ": " + part);
    return c.pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& s : pieces) out += s;
    return out;
}

std::string escaped_attribute(const std::string& s) {
    std::string out;
    xml::escape_attribute(out, s.c_str());
    return out;
}

// A tag again with attribute `name` set to `value` (escaped as written).
std::string with_attribute(const std::string& piece, const std::string& name, const std::string& value) {
    // Attributes keep their order: an existing one with this name is replaced in place, and a
    // missing one is appended last. For example, an empty xf tag with numFmtId 0 and fontId 2,
    // given numFmtId 14, keeps both attributes in that order with 14; adding applyNumberFormat
    // then puts it at the end, and the tag stays empty.
    const xml::Tag tag = xml::read_tag(piece);
    std::vector<std::pair<std::string, std::string>> attributes;
    bool done = false;
    for (const auto& a : tag.attributes()) {
        if (a.first == name) {
            attributes.emplace_back(name, value);
            done = true;
        } else {
            attributes.emplace_back(std::string(a.first), std::string(a.second));
        }
    }
    if (!done) attributes.emplace_back(name, value);
    return xml::write_tag(tag.name, attributes, tag.empty);
}

// A list part ([Content_Types].xml, a relationships part) without the
// elements (children of the root) whose attribute `attribute` is one of
// `values`, and with `insert` before the root's end tag.
std::string edit_list(Package& p, const std::string& part, const std::string& text, const std::string& attribute,
                      const std::set<std::string>& values, const std::vector<std::string>& insert_children) {
    // The whole list part is tokenised first and held as pieces while it is rebuilt.
    Collect c;
    xml::stream_tokens(p.expat, [&](const Pieces& each) { each(text.data(), text.size()); }, c,
                       p.shown + ": " + part);
    const std::vector<std::string>& pieces = c.pieces;
    std::string out, prefix;
    int depth = 0, skipping = 0;
    xml::Classifier classify;
    // depth counts open elements with the root at 1, so only the root's direct children (depth 2)
    // are tested. Values are compared after unescaping and lowercasing, so the set must hold
    // lowercase strings: {"rid3"} removes the Relationship whose Id is rId3.
    for (const std::string& t : pieces) {
        const xml::Piece kind = classify(t);
        // While skipping, the counter follows nesting inside the removed element and reaches zero
        // at that element's own end tag, which is dropped as well. Text between children that lies
        // outside any removed element is kept.
        if (skipping) {
            if (kind == xml::Piece::start) ++skipping;
            else if (kind == xml::Piece::end) --skipping;
            continue;
        }
        if (kind == xml::Piece::start || kind == xml::Piece::empty) {
            ++depth;
            const xml::Tag tag = xml::read_tag(t);
            if (depth == 1) prefix = std::string(tag.prefix());
            std::string_view v;
            if (depth == 2 && tag.get(attribute, v) && values.count(lower(xml::unescape(v)))) {
                if (kind == xml::Piece::start) skipping = 1;
                // The removed element's end tag never reaches the end branch below, so its depth
                // step is undone here.
                --depth;
                continue;
            }
            if (kind == xml::Piece::empty) --depth;
        } else if (kind == xml::Piece::end) {
            // Inserted children go just before the root's end tag, each as an empty element
            // carrying the root's prefix, so each string holds only the name and attributes,
            // without brackets, as the callers build them.
            if (depth == 1)
                for (const std::string& child : insert_children) out += "<" + prefix + child + "/>";
            --depth;
        }
        out += t;
    }
    return out;
}

// Decides whether a number format code shows a date or time. Quoted literals, the character after
// a backslash, underscore or asterisk, and bracketed sections are dropped, except that a bracket
// starting with h, m or s counts as an hour. The rest is lowercased and must contain d, m, y, h or
// s and must not contain "general". Examples: yyyy-mm-dd and [h]:mm are dates, while 0.00" days"
// and [Red]0.0 are not. An unclosed quote or bracket ends the scan with what has been gathered so
// far.
bool is_date_code(std::string code) {
    std::string plain;
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            const size_t close = code.find('"', i + 1);
            if (close == std::string::npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;
        } else if (c == '[') {
            const size_t close = code.find(']', i + 1);
            if (close == std::string::npos) break;
            const std::string inside = lower(code.substr(i + 1, close - i - 1));
            // [h], [mm], [ss]: elapsed time
            if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'm' || inside[0] == 's')) plain += 'h';
            i = close;
        } else {
            plain += (char)std::tolower((unsigned char)c);
        }
    }
    if (plain.find("general") != std::string::npos) return false;
    return plain.find_first_of("dmyhs") != std::string::npos;
}

// A custom code registered under the id is checked first, so a workbook that redefines a built-in
// id is judged by its own code. Other ids count as dates only inside the listed built-in ranges.
bool is_date_format(int id, const std::map<int, std::string>& custom) {
    auto it = custom.find(id);
    if (it != custom.end()) return is_date_code(it->second);
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// All bounds are inclusive, and an area spanning sheets first..last meets a cell on any sheet in
// between.
bool areas_meet(const formula::Area& a, int sheet, uint32_t row, uint32_t column) {
    return sheet >= a.first && sheet <= a.last && row >= a.r1 && row <= a.r2 && column >= a.c1 && column <= a.c2;
}

// Keeps the formulas of one sheet, then hands the cell on.
struct FormulaKeeper : SheetVisitor {
    // formulas and masters are the BookWriter's formulas_ and masters_; masters maps a (sheet,
    // shared id) pair to the master's position in formulas.
    int sheet;
    std::vector<Formula>& formulas;
    std::map<std::pair<int, std::string>, size_t>& masters;
    SheetVisitor* next;
    FormulaKeeper(int s, std::vector<Formula>& f, std::map<std::pair<int, std::string>, size_t>& m, SheetVisitor* n)
        : sheet(s), formulas(f), masters(m), next(n) {}
    void cell(const ScannedCell& c) override {
        if (c.cell.kind == Kind::formula) {
            Formula f;
            f.sheet = sheet;
            f.row = c.row;
            f.column = c.column;
            f.text = c.cell.value;
            f.type = c.cell.formula_type;
            // block holds the array range for an array formula ('a'), the shared range for a
            // shared master, and is empty otherwise; refuse_blocked_writes and decide_results read
            // it.
            f.block = c.cell.formula_type == 'a' ? c.cell.block : c.shared_master ? c.shared_ref : std::string();
            // size() taken before the push is the index this formula gets. A later master with the
            // same sheet and id replaces the entry.
            if (c.shared_master) masters[{sheet, c.shared_id}] = formulas.size();
            formulas.push_back(std::move(f));
        }
        // Every cell, formula or not, is passed on when a next visitor is set, so the caller of
        // scan sees the whole sheet.
        if (next) next->cell(c);
    }
    void merged(const std::string& ref) override {
        if (next) next->merged(ref);
    }
    void row(uint32_t r) override {
        if (next) next->row(r);
    }
};

}  // namespace

// The workbook listing is read at once. A package without [Content_Types].xml is refused with
// Error, because new sheets and a removed calculation chain are recorded in that part.
BookWriter::BookWriter(Package& package) : p_(package) {
    // The sheets' texts are looked up only where the save needs them.
    p_.shared_strings_on_demand = true;
    p_.read_workbook();
    if (!p_.find(kContentTypesPart)) throw Error(p_.shown, std::string(kContentTypesPart) + ": the part is missing");
    // One scanned flag per sheet position, shared by scan and collect_formulas.
    scanned_.assign(p_.sheets.size(), 0);
}

// Returns the first sheet whose title matches exactly, case included, or -1 when none does.
int BookWriter::sheet_index(const std::string& title) const {
    for (size_t i = 0; i < p_.sheets.size(); ++i)
        if (p_.sheets[i].title == title) return (int)i;
    return -1;
}

// index must be a valid sheet position. The Unpatchable thrown for a sheet without a part is what
// plan and takes_unchanged turn into false.
const std::string& BookWriter::part_to_patch(int index) const {
    const Sheet& sheet = p_.sheets[(size_t)index];
    // A sheet without its part is the library's to judge.
    if (sheet.part.empty() || !p_.find(sheet.part)) throw Unpatchable(sheet.title + ": the sheet has no part");
    return sheet.part;
}

// The caller's visitor sees every cell after FormulaKeeper has recorded it. The sheet is marked
// only once scan_sheet returns, so collect_formulas will not record its formulas a second time.
void BookWriter::scan(int index, SheetVisitor& visitor) {
    const std::string& part = part_to_patch(index);
    FormulaKeeper keeper(index, formulas_, masters_, &visitor);
    scan_sheet(p_, part, keeper);
    scanned_[(size_t)index] = 1;
}

void BookWriter::collect_formulas(int index) {
    // Sheets already scanned are skipped. A sheet is marked before its part is checked, so one
    // without a part is not looked at again and contributes no formulas.
    if (scanned_[(size_t)index]) return;
    const Sheet& sheet = p_.sheets[(size_t)index];
    scanned_[(size_t)index] = 1;
    if (sheet.part.empty() || !p_.find(sheet.part)) return;
    FormulaKeeper keeper(index, formulas_, masters_, nullptr);
    scan_sheet(p_, sheet.part, keeper);
}

// A second call for the same sheet merges only the writes, cell by cell, and the later write wins
// for the same cell; the rest of the second edit is not taken.
void BookWriter::set(int index, SheetEdit edit) {
    for (Target& t : targets_)
        if (t.index == index) {
            for (auto& w : edit.writes) t.edit.writes[w.first] = std::move(w.second);
            return;
        }
    Target t;
    t.index = index;
    t.title = p_.sheets[(size_t)index].title;
    t.edit = std::move(edit);
    targets_.push_back(std::move(t));
}

// The index is not set here. The steps below treat a negative index as a sheet to add, numbered
// after the existing sheets in the order the targets were added.
void BookWriter::add_sheet(const std::string& title, SheetEdit edit) {
    Target t;
    t.title = title;
    t.edit = std::move(edit);
    targets_.push_back(std::move(t));
}

// --- refusals -----------------------------------------------------------------

namespace {

// Gives the sheet title as written before "!" in a reference. Alphanumerics, underscores and bytes
// from 0x80 up pass unchanged; anything else makes the title quoted, with inner apostrophes
// doubled. Examples: Sales stays Sales, My Sheet becomes 'My Sheet', O'Neil becomes 'O''Neil', and
// an empty title becomes ''.
std::string quoted_title(const std::string& title) {
    bool plain = !title.empty();
    for (unsigned char c : title)
        if (!(std::isalnum(c) || c == '_' || c >= 0x80)) plain = false;
    if (plain) return title;
    std::string out = "'";
    for (char c : title) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Reads the table element's display name (falling back to name), its range and its header row
// count; when headerRowCount is absent, the table has one header row.
struct TablePart : xml::Handler {
    std::string name, ref;
    int header_rows = 1;
    void start(const char* element, const char** a) override {
        if (!xml::is(element, "table")) return;
        const char* n = xml::attribute(a, "displayName");
        if (!n) n = xml::attribute(a, "name");
        const char* r = xml::attribute(a, "ref");
        const char* h = xml::attribute(a, "headerRowCount");
        name = n ? n : "";
        ref = r ? r : "";
        // atoi gives 0 for "0" or unreadable text, and refuse_blocked_writes then treats the table
        // as having no header row.
        if (h) header_rows = std::atoi(h);
    }
    void end(const char*) override {}
    bool wants_text() const override { return false; }
};

}  // namespace

// Refuses with Error any write on an existing sheet that lands inside an array formula's range or
// in the first row of a table's range. New sheets and targets without writes are skipped.
void BookWriter::refuse_blocked_writes() {
    for (const Target& t : targets_) {
        if (t.index < 0 || t.edit.writes.empty()) continue;
        const std::string where = quoted_title(t.title) + "!";
        for (const Formula& f : formulas_) {
            if (f.sheet != t.index || f.type != 'a') continue;
            uint32_t r1, c1, r2, c2;
            if (!parse_block(f.block, r1, c1, r2, c2)) continue;
            // Writes are ordered by key with rows first, as the lower_bound at column 0 and the
            // stop on key_row assume, so only the block's rows are visited. Example: for block
            // B2:D4, a write at E3 is passed over by the column test, while one at C4 throws.
            auto it = t.edit.writes.lower_bound(key(r1, 0));
            for (; it != t.edit.writes.end() && key_row(it->first) <= r2; ++it) {
                const uint32_t c = key_column(it->first);
                if (c < c1 || c > c2) continue;
                throw Error(where + f.block + ": an array formula fills this range, and the save would write " +
                            where + cell_name(it->first) + " in it; nothing was written");
            }
        }
        const Sheet& sheet = p_.sheets[(size_t)t.index];
        // Only the sheet's internal table relationships are read, and each table part is parsed to
        // learn its range.
        for (const Relationship& r : p_.relationships(sheet.part)) {
            if (r.external || !ends_with(r.type, "/table")) continue;
            TablePart table;
            p_.parse(r.target, table);
            uint32_t r1, c1, r2, c2;
            if (table.header_rows < 1 || !parse_block(table.ref, r1, c1, r2, c2)) continue;
            auto it = t.edit.writes.lower_bound(key(r1, 0));
            // Only row r1, the first row of the table's range, is checked, whatever a
            // headerRowCount above one says.
            for (; it != t.edit.writes.end() && key_row(it->first) == r1; ++it) {
                const uint32_t c = key_column(it->first);
                if (c < c1 || c > c2) continue;
                throw Error("table " + table.name + " (" + where + table.ref + "): the save would change " + where +
                            cell_name(it->first) + " in its header row; nothing was written");
            }
        }
    }
}

// --- stored results -------------------------------------------------------------

void BookWriter::decide_results() {
    // Formula cells the writes overwrite are formulas no longer; the
    // children of an overwritten shared master get their own formula.
    std::vector<char> gone(formulas_.size(), 0);
    // changed lists every written cell, and fed_by starts from it.
    std::vector<ChangedCell> changed;
    std::vector<std::string> titles;
    for (const Sheet& s : p_.sheets) titles.push_back(s.title);
    // New sheets are numbered after the existing ones, in target order. recompute_results numbers
    // them the same way, and the two must stay in step.
    int next_new = (int)p_.sheets.size();
    std::map<int, size_t> target_of;  // sheet position -> target
    // The cells each target writes, looked up below in the order of the
    // formulas, which is their sheet's, as the table's look-ups favour.
    std::vector<CellTable<char>> written(targets_.size());
    for (size_t i = 0; i < targets_.size(); ++i) {
        Target& t = targets_[i];
        const int sheet = t.index >= 0 ? t.index : next_new++;
        if (t.index < 0) titles.push_back(t.title);
        target_of[sheet] = i;
        for (const auto& w : t.edit.writes) {
            changed.push_back(ChangedCell{sheet, key_row(w.first), key_column(w.first)});
            written[i].put(w.first);
        }
        written[i].settle();
    }
    // With nothing written, no formula can be overwritten or fed, so none of the steps below is
    // needed.
    if (changed.empty()) return;
    // at keeps one look-up position per target. The formulas arrive grouped by sheet in scan
    // order, so each table is searched mostly forward.
    std::vector<size_t> at(targets_.size(), 0);
    for (size_t id = 0; id < formulas_.size(); ++id) {
        const Formula& f = formulas_[id];
        auto t = target_of.find(f.sheet);
        if (t == target_of.end()) continue;
        // A formula cell that is written is marked gone. formula_overwritten_ then makes prepare
        // drop the calculation chain.
        if (!written[t->second].find(key(f.row, f.column), at[t->second])) continue;
        gone[id] = 1;
        formula_overwritten_ = true;
    }
    // For each overwritten shared master, every other shared cell of the same sheet inside its
    // range that is still a formula gets its own text in unshare, keyed by cell.
    for (const auto& m : masters_) {
        if (!gone[m.second]) continue;
        // gone is set only for formulas on a target's sheet, so this look-up finds an existing
        // target.
        Target& t = targets_[target_of[m.first.first]];
        const Formula& master = formulas_[m.second];
        uint32_t r1, c1, r2, c2;
        if (!parse_block(master.block, r1, c1, r2, c2)) continue;
        for (size_t id = 0; id < formulas_.size(); ++id) {
            const Formula& f = formulas_[id];
            if (gone[id] || f.sheet != master.sheet || f.type != 's' || id == m.second) continue;
            if (f.row < r1 || f.row > r2 || f.column < c1 || f.column > c2) continue;
            if (!f.text.empty() && f.text[0] == '\x01') continue;
            t.edit.unshare[key(f.row, f.column)] = f.text;
        }
    }
    // Overwritten formulas are removed before fed_by runs, so the positions in fed_ refer to the
    // shortened formulas_.
    std::vector<Formula> kept;
    kept.reserve(formulas_.size());
    for (size_t id = 0; id < formulas_.size(); ++id)
        if (!gone[id]) kept.push_back(std::move(formulas_[id]));
    // The titles include the new sheets at the positions given above, the same order that changed
    // uses.
    formula::Resolver resolver(titles, p_.names);
    formulas_.swap(kept);
    // fed_by returns positions in formulas_ of the formulas it finds fed by the changes. It also
    // fills circular_, cycles_ and fills_, which recompute_results passes on; the iteration
    // setting is read from the package.
    fed_ = fed_by(formulas_, changed, resolver, titles.size(), &circular_, &cycles_, iteration_of(p_).usable(),
                  &fills_);
    // A fed formula on a sheet without a target gets a new target with no writes, so its stored
    // result is recorded in that sheet's edit.
    for (size_t id : fed_) {
        const Formula& f = formulas_[id];
        auto found = target_of.find(f.sheet);
        size_t ti;
        if (found == target_of.end()) {
            Target t;
            t.index = f.sheet;
            t.title = p_.sheets[(size_t)f.sheet].title;
            targets_.push_back(std::move(t));
            ti = targets_.size() - 1;
            target_of[f.sheet] = ti;
        } else {
            ti = found->second;
        }
        SheetEdit& e = targets_[ti].edit;
        // Each key put here stands for a removed result until recompute_results stores a computed
        // one.
        e.results.put(key(f.row, f.column));
        uint32_t r1, c1, r2, c2;
        // An array formula's whole range is put, cell by cell, when it holds at most a million
        // cells; the product is taken in 64 bits so a huge range cannot wrap. Example: B2:D3 gives
        // 2 × 3 = 6 keys, and a larger range gets only its anchor cell.
        if (f.type == 'a' && parse_block(f.block, r1, c1, r2, c2) && (uint64_t)(r2 - r1 + 1) * (c2 - c1 + 1) <= 1000000)
            for (uint32_t r = r1; r <= r2; ++r)
                for (uint32_t c = c1; c <= c2; ++c) e.results.put(key(r, c));
    }
    // Each table is settled once all its keys are in and before any look-up.
    for (Target& t : targets_) t.edit.results.settle();
    // recalculate_ makes patched_workbook set fullCalcOnLoad.
    recalculate_ = !fed_.empty();
}

void BookWriter::recompute_results(Outcome& outcome) {
    if (fed_.empty()) return;
    std::vector<std::string> titles;
    for (const Sheet& s : p_.sheets) titles.push_back(s.title);
    // Sheet numbering repeats that of decide_results, so r.sheet and the writes match the
    // positions fed_by used.
    std::map<int, const std::map<uint64_t, CellWrite>*> writes;
    std::map<int, size_t> target_of;
    int next_new = (int)p_.sheets.size();
    for (size_t i = 0; i < targets_.size(); ++i) {
        const int sheet = targets_[i].index >= 0 ? targets_[i].index : next_new++;
        if (targets_[i].index < 0) titles.push_back(targets_[i].title);
        writes[sheet] = &targets_[i].edit.writes;
        target_of[sheet] = i;
    }
    std::vector<size_t> at(targets_.size(), 0);  // look-ups by sheet, mostly in rising order
    // recompute appends one record per fed_ entry, in fed_'s order; the loop below relies on this
    // when it pairs record base + i with fed_[i].
    const size_t base = outcome.recomputed.size();
    recompute(p_, formulas_, fed_, circular_, cycles_, titles, writes, fills_, outcome.recomputed);
    // The fed formulas' texts go to the records: nothing reads them after.
    for (size_t i = 0; i < fed_.size(); ++i) {
        Recomputed& r = outcome.recomputed[base + i];
        r.formula = std::move(formulas_[fed_[i]].text);
        auto t = target_of.find(r.sheet);
        // Only computed results are stored. The others keep the entry put in decide_results, and
        // prepare counts them as removed.
        if (r.result.computed && t != target_of.end()) {
            // Every fed formula's result was put in its sheet's table as removed.
            NewStored* stored = targets_[t->second].edit.results.find(key(r.row, r.column), at[t->second]);
            if (stored) *stored = {r.result.kind, r.result.value};
        }
    }
}

// --- styles -------------------------------------------------------------------

namespace {

// Records the raw style attribute of each scanned cell that has a date write, keyed by cell.
struct StyleCollector : SheetVisitor {
    const std::map<uint64_t, CellWrite>& writes;
    std::map<uint64_t, std::string> styles;
    explicit StyleCollector(const std::map<uint64_t, CellWrite>& w) : writes(w) {}
    void cell(const ScannedCell& c) override {
        auto it = writes.find(key(c.row, c.column));
        if (it != writes.end() && it->second.date_format) styles[it->first] = c.style;
    }
};

}  // namespace

// Gives each date write a cell format whose number format is the write's date_format, based on the
// cell's current format; nothing is done unless some write has a date format.
void BookWriter::decide_styles() {
    bool any = false;
    for (const Target& t : targets_)
        for (const auto& w : t.edit.writes) any = any || w.second.date_format;
    if (!any) return;
    // The last internal styles relationship of the workbook wins, and a workbook without one is
    // Unpatchable.
    for (const Relationship& r : p_.workbook_rels)
        if (!r.external && ends_with(r.type, "/styles")) styles_part_ = r.target;
    if (styles_part_.empty() || !p_.find(styles_part_))
        throw Unpatchable("the workbook has no styles part to give a date its format");
    // The cell formats (cellXfs) as written, and the custom number formats.
    const std::vector<std::string> pieces = pieces_of(p_, styles_part_);
    std::map<int, std::string> custom;
    std::vector<std::string> xfs;
    std::vector<int> formats;
    int depth = 0;
    bool in_xfs = false;
    xml::Classifier classify;
    // Each cellXfs child at depth 3 is collected whole, from start tag through end tag with
    // everything inside, into xfs, with its numFmtId (0 when absent) in formats. numFmt elements
    // at depth 3 supply the custom codes by id, unescaped.
    for (const std::string& t : pieces) {
        const xml::Piece kind = classify(t);
        if (kind == xml::Piece::start || kind == xml::Piece::empty) {
            ++depth;
            const xml::Tag tag = xml::read_tag(t);
            const std::string_view l = tag.local();
            std::string_view v;
            // Only a start tag opens cellXfs, so an empty cellXfs element yields no formats and is
            // refused below.
            if (depth == 2 && l == "cellXfs") in_xfs = kind == xml::Piece::start;
            if (depth == 3 && l == "numFmt") {
                std::string_view id, code;
                if (tag.get("numFmtId", id) && tag.get("formatCode", code))
                    custom[std::atoi(std::string(id).c_str())] = xml::unescape(code);
            }
            if (depth == 3 && in_xfs && l == "xf") {
                xfs.push_back(std::string());
                formats.push_back(tag.get("numFmtId", v) ? std::atoi(std::string(v).c_str()) : 0);
            }
            if (in_xfs && depth >= 3) xfs.back() += t;
            if (kind == xml::Piece::empty) --depth;
            continue;
        }
        if (kind == xml::Piece::end) {
            if (in_xfs && depth >= 3) xfs.back() += t;
            if (depth == 2 && in_xfs) in_xfs = false;
            --depth;
            continue;
        }
        if (in_xfs && depth >= 3) xfs.back() += t;
    }
    if (xfs.empty()) throw Unpatchable("the styles part has no cell formats");
    // New formats are numbered from xf_count_ on, in the order they join new_xfs_, and
    // patched_styles appends them in that same order.
    xf_count_ = xfs.size();
    // made is shared by all targets, so the same base and date format produce one new format
    // across all sheets.
    std::map<std::pair<size_t, int>, size_t> made;  // (base, format) -> new index
    for (Target& t : targets_) {
        bool dates = false;
        for (const auto& w : t.edit.writes) dates = dates || w.second.date_format;
        if (!dates) continue;
        StyleCollector styles(t.edit.writes);
        // New sheets are not scanned: their cells have no style and start from format 0.
        if (t.index >= 0) scan_sheet(p_, p_.sheets[(size_t)t.index].part, styles);
        for (auto& w : t.edit.writes) {
            if (!w.second.date_format) continue;
            auto s = styles.styles.find(w.first);
            // An absent, empty or out-of-range style means format 0.
            size_t base = s == styles.styles.end() || s->second.empty() ? 0 : std::strtoul(s->second.c_str(), nullptr, 10);
            if (base >= xfs.size()) base = 0;
            // A cell already on a date format other than 0 keeps it; format 0 is always copied,
            // never edited.
            if (is_date_format(formats[base], custom) && base != 0) {
                w.second.style = std::to_string(base);
                continue;
            }
            const auto wanted = std::make_pair(base, w.second.date_format);
            auto m = made.find(wanted);
            if (m == made.end()) {
                // The base format with the number format of dates.
                const std::string& raw = xfs[base];
                // The start tag ends at the first '>'. For an empty xf element that tag is the
                // whole element, and with_attribute keeps it empty.
                const size_t close = raw.find('>');
                std::string start = raw.substr(0, close + 1);
                start = with_attribute(start, "numFmtId", std::to_string(w.second.date_format));
                start = with_attribute(start, "applyNumberFormat", "1");
                new_xfs_.push_back(start + raw.substr(close + 1));
                // Example: with 20 formats, base 3 and date_format 14 copies xf 3 with numFmtId 14
                // and applyNumberFormat 1 as format 20. The next distinct pair becomes 21, and a
                // repeated pair reuses its number.
                m = made.emplace(wanted, xf_count_ + new_xfs_.size() - 1).first;
            }
            w.second.style = std::to_string(m->second);
        }
    }
}

// Rewrites the styles part from its pieces: the cellXfs start tag gets the new total count, the
// new formats go just before its end tag, and everything else is copied. decide_styles fills
// new_xfs_ only after seeing cellXfs as a start tag, so that end tag exists.
std::string BookWriter::patched_styles() {
    const std::vector<std::string> pieces = pieces_of(p_, styles_part_);
    std::string out;
    int depth = 0;
    bool in_xfs = false;
    // Example: 20 formats plus 2 new ones give count="22".
    const std::string count = std::to_string(xf_count_ + new_xfs_.size());
    xml::Classifier classify;
    for (const std::string& t : pieces) {
        const xml::Piece kind = classify(t);
        if (kind == xml::Piece::start || kind == xml::Piece::empty) {
            ++depth;
            const xml::Tag tag = xml::read_tag(t);
            if (depth == 2 && tag.local() == "cellXfs" && kind == xml::Piece::start) {
                in_xfs = true;
                out += with_attribute(t, "count", count);
                continue;
            }
            if (kind == xml::Piece::empty) --depth;
        } else if (kind == xml::Piece::end) {
            if (depth == 2 && in_xfs) {
                for (const std::string& xf : new_xfs_) out += xf;
                in_xfs = false;
            }
            --depth;
        }
        out += t;
    }
    return out;
}

// --- charts and pivot tables ---------------------------------------------------------

void BookWriter::decide_charts_and_pivots(Outcome& outcome) {
    struct Change {
        int sheet;
        uint32_t row, column;
    };
    // Changes cover only the written cells of existing sheets; cells of new sheets are not
    // considered here.
    std::vector<Change> changes;
    for (const Target& t : targets_)
        if (t.index >= 0)
            for (const auto& w : t.edit.writes) changes.push_back({t.index, key_row(w.first), key_column(w.first)});
    if (changes.empty()) return;
    std::vector<std::string> titles;
    for (const Sheet& s : p_.sheets) titles.push_back(s.title);
    formula::Resolver resolver(titles, p_.names);
    // A text meets a change when any area the resolver finds in it covers a written cell. An
    // unresolved reference is reported through the flag, and the callers treat it as affected too.
    auto reads_change = [&](const std::string& text, bool& unresolved) {
        const formula::Refs refs = resolver.refs(text, -1);
        unresolved = refs.unresolved;
        for (const formula::Area& a : refs.areas)
            for (const Change& c : changes)
                if (areas_meet(a, c.sheet, c.row, c.column)) return true;
        return false;
    };

    // Maps each cache part, lowercased, to the names of the pivot tables whose relationships point
    // to it, so a refreshed cache is reported by its tables' names.
    std::map<std::string, std::vector<std::string>> pivot_names;  // cache part -> its pivot tables
    for (const Entry& e : p_.entries) {
        if (p_.content_type(e.name) != kPivotTableType) continue;
        struct Name : xml::Handler {
            std::string name;
            void start(const char* element, const char** a) override {
                if (xml::is(element, "pivotTableDefinition"))
                    if (const char* n = xml::attribute(a, "name")) name = n;
            }
            void end(const char*) override {}
            bool wants_text() const override { return false; }
        } h;
        p_.parse(e.name, h);
        for (const Relationship& r : p_.relationships(e.name))
            if (!r.external && ends_with(r.type, "/pivotCacheDefinition")) pivot_names[lower(r.target)].push_back(h.name);
    }

    for (const Entry& e : p_.entries) {
        const std::string& type = p_.content_type(e.name);
        if (type == kChartType) {
            // A series' cached points follow its reference <c:f>: dropped
            // where it reads a changed cell (office programs read the cells
            // again when the cache is missing).
            const std::vector<std::string> pieces = pieces_of(p_, e.name);
            std::string out;
            // in_ref holds the depth of the open numRef, strRef or multiLvlStrRef, whose f and
            // cache are direct children at in_ref + 1. The end tag met while in_f closes f, and
            // the text gathered by then decides whether the cache that follows in the same
            // reference is dropped.
            int in_ref = 0, depth = 0, skipping = 0;
            bool in_f = false, affected = false, dropped = false;
            std::string f;
            xml::Classifier classify;
            for (const std::string& t : pieces) {
                const xml::Piece kind = classify(t);
                if (skipping) {
                    if (kind == xml::Piece::start) ++skipping;
                    else if (kind == xml::Piece::end) --skipping;
                    continue;
                }
                if (kind == xml::Piece::start || kind == xml::Piece::empty) {
                    ++depth;
                    const xml::Tag tag = xml::read_tag(t);
                    const std::string_view l = tag.local();
                    if (l == "numRef" || l == "strRef" || l == "multiLvlStrRef") {
                        in_ref = depth;
                        f.clear();
                        // affected is reset at each reference, so one series' result never drops
                        // another series' cache.
                        affected = false;
                    } else if (in_ref && depth == in_ref + 1 && l == "f") {
                        in_f = kind == xml::Piece::start;
                    } else if (in_ref && depth == in_ref + 1 &&
                               (l == "numCache" || l == "strCache" || l == "multiLvlStrCache") && affected) {
                        // Only a cache that comes after an affected f is dropped, with all its
                        // contents, and the chart part is rewritten only when at least one cache
                        // was dropped.
                        dropped = true;
                        if (kind == xml::Piece::start) skipping = 1;
                        --depth;
                        continue;
                    }
                    if (kind == xml::Piece::empty) --depth;
                } else if (kind == xml::Piece::end) {
                    if (in_f) {
                        in_f = false;
                        bool unresolved = false;
                        affected = reads_change(f, unresolved) || unresolved;
                    }
                    if (depth == in_ref) in_ref = 0;
                    --depth;
                } else if (kind == xml::Piece::text && in_f) {
                    f += xml::unescape(t);
                }
                out += t;
            }
            if (dropped) replace(e.name, std::move(out));
        } else if (type == kPivotCacheType) {
            struct Source : xml::Handler {
                std::string ref, sheet, name;
                bool worksheet = false;
                void start(const char* element, const char** a) override {
                    if (xml::is(element, "cacheSource")) {
                        const char* t = xml::attribute(a, "type");
                        worksheet = t && std::strcmp(t, "worksheet") == 0;
                    } else if (xml::is(element, "worksheetSource")) {
                        const char* r = xml::attribute(a, "ref");
                        const char* s = xml::attribute(a, "sheet");
                        const char* n = xml::attribute(a, "name");
                        ref = r ? r : "";
                        sheet = s ? s : "";
                        name = n ? n : "";
                    }
                }
                void end(const char*) override {}
                bool wants_text() const override { return false; }
            } source;
            p_.parse(e.name, source);
            // Only caches built from a worksheet are checked. A named source is resolved as
            // formula text; otherwise the sheet title and ref are compared with each change.
            if (!source.worksheet) continue;
            bool affected = false;
            if (!source.name.empty()) {
                bool unresolved = false;
                affected = reads_change(source.name, unresolved) || unresolved;
            } else {
                const int sheet = resolver.sheet_index(source.sheet);
                uint32_t r1, c1, r2, c2;
                if (sheet >= 0 && parse_block(source.ref, r1, c1, r2, c2))
                    for (const Change& c : changes)
                        affected = affected || (c.sheet == sheet && c.row >= r1 && c.row <= r2 && c.column >= c1 &&
                                                c.column <= c2);
            }
            if (!affected) continue;
            std::vector<std::string> pieces = pieces_of(p_, e.name);
            xml::Classifier classify;
            // Only the first tag, the cache definition's root, gets refreshOnLoad="1"; the rest is
            // copied unchanged.
            for (std::string& t : pieces) {
                const xml::Piece kind = classify(t);
                if (kind == xml::Piece::start || kind == xml::Piece::empty) {
                    t = with_attribute(t, "refreshOnLoad", "1");
                    break;
                }
            }
            replace(e.name, joined(pieces));
            // Tables are looked up by the lowercased cache part, and a cache that no pivot table
            // points to is reported by its part name.
            auto names = pivot_names.find(lower(e.name));
            if (names != pivot_names.end())
                for (const std::string& n : names->second) outcome.pivot_tables.push_back(n);
            else
                outcome.pivot_tables.push_back(e.name);
        }
    }
}

// --- the workbook part ---------------------------------------------------------

std::string BookWriter::patched_workbook() {
    // Rewrites the workbook part. It adds calcPr handling when recalculating and one sheet element
    // per new sheet; for new sheets it also edits the workbook relationships, content types and
    // app properties.
    const std::vector<std::string> pieces = pieces_of(p_, p_.workbook_part);
    std::string out, prefix, r_prefix;
    int depth = 0;
    // calcPr is handled only when recalculate_ is set; starting as done otherwise leaves the
    // part's calculation settings as they are.
    bool calc_done = !recalculate_;
    unsigned long max_id = 0;
    std::vector<std::string> rel_ids;
    std::set<std::string> taken;
    for (const Relationship& r : p_.workbook_rels) taken.insert(r.id);
    int next = 1;
    std::vector<const Target*> new_sheets;
    // Each new sheet takes the smallest rId number not already used by a workbook relationship.
    // For example, with rId1 to rId3 and rId5 taken, the first new sheet gets rId4 and the second
    // rId6.
    for (Target& t : targets_)
        if (t.index < 0) {
            while (taken.count("rId" + std::to_string(next))) ++next;
            rel_ids.push_back("rId" + std::to_string(next));
            taken.insert(rel_ids.back());
            new_sheets.push_back(&t);
        }
    // An existing calcPr gets fullCalcOnLoad="1". Otherwise a new one goes before the first root
    // child named here, or before the root's end tag when none of them occurs.
    static const char* const kAfterCalcPr[] = {"oleSize", "customWorkbookViews", "pivotCaches", "smartTagPr",
                                               "smartTagTypes", "webPublishing", "fileRecoveryPr",
                                               "webPublishObjects", "extLst"};
    auto calc_pr = [&]() { return "<" + prefix + "calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/>"; };
    xml::Classifier classify;
    for (const std::string& t : pieces) {
        const xml::Piece kind = classify(t);
        if (kind == xml::Piece::start || kind == xml::Piece::empty) {
            ++depth;
            const xml::Tag tag = xml::read_tag(t);
            const std::string_view l = tag.local();
            if (depth == 1) {
                prefix = std::string(tag.prefix());
                // r_prefix is the prefix the root binds to the relationships namespace, colon
                // included. When no prefix is bound, each new sheet element declares xmlns:r
                // itself.
                for (const auto& a : tag.attributes())
                    if (a.first.substr(0, 6) == "xmlns:" && a.second == kRelationshipsNs)
                        r_prefix = std::string(a.first.substr(6)) + ":";
            }
            if (depth == 3 && l == "sheet") {
                std::string_view id;
                // All sheetIds are read before the sheets end tag, so new sheets are numbered on
                // from the largest: existing ids 1, 2 and 5 give 6, 7 and so on.
                if (tag.get("sheetId", id)) max_id = std::max(max_id, std::strtoul(std::string(id).c_str(), nullptr, 10));
            }
            if (depth == 2 && !calc_done) {
                if (l == "calcPr") {
                    calc_done = true;
                    out += with_attribute(t, "fullCalcOnLoad", "1");
                    if (kind == xml::Piece::empty) --depth;
                    continue;
                }
                for (const char* later : kAfterCalcPr)
                    if (l == later && !calc_done) {
                        calc_done = true;
                        out += calc_pr();
                    }
            }
            if (kind == xml::Piece::empty) --depth;
        } else if (kind == xml::Piece::end) {
            const std::string_view l = xml::local_of(xml::end_name(t));
            if (depth == 2 && l == "sheets") {
                for (size_t i = 0; i < new_sheets.size(); ++i) {
                    std::string sheet = "<" + prefix + "sheet name=\"" + escaped_attribute(new_sheets[i]->title) +
                                        "\" sheetId=\"" + std::to_string(++max_id) + "\" ";
                    if (r_prefix.empty())
                        sheet += "xmlns:r=\"" + std::string(kRelationshipsNs) + "\" r:id=\"" + rel_ids[i] + "\"/>";
                    else
                        sheet += r_prefix + "id=\"" + rel_ids[i] + "\"/>";
                    out += sheet;
                }
            }
            if (depth == 1 && !calc_done) {
                calc_done = true;
                out += calc_pr();
            }
            --depth;
        }
        out += t;
    }
    // The new sheets' relationships and parts.
    if (!new_sheets.empty()) {
        std::vector<std::string> rels, types;
        int n = 1;
        for (size_t i = 0; i < new_sheets.size(); ++i) {
            std::string part;
            // Part names sheet<n>.xml are tried from n = 1 upward, skipping those in the package
            // or already added, and n carries on between new sheets. Example: with sheet1 to
            // sheet3 present, two new sheets become sheet4 and sheet5.
            for (;; ++n) {
                part = "xl/worksheets/sheet" + std::to_string(n) + ".xml";
                bool used = p_.find(part) != nullptr;
                for (const auto& a : added_) used = used || lower(a.first) == part;
                if (!used) break;
            }
            added_.emplace_back(part, new_sheet(new_sheets[i]->edit));
            // The target relative to the workbook part's folder.
            const size_t slash = p_.workbook_part.rfind('/');
            const std::string folder = slash == std::string::npos ? "" : p_.workbook_part.substr(0, slash + 1);
            // The relationship target is relative to the workbook's folder when the part lies
            // under it, and absolute otherwise: xl/workbook.xml gives worksheets/sheet4.xml.
            const std::string target =
                part.compare(0, folder.size(), folder) == 0 ? part.substr(folder.size()) : "/" + part;
            rels.push_back("Relationship Id=\"" + rel_ids[i] + "\" Type=\"" + kWorksheetRel + "\" Target=\"" +
                           escaped_attribute(target) + "\"");
            types.push_back("Override PartName=\"/" + escaped_attribute(part) + "\" ContentType=\"" + kWorksheetType +
                            "\"");
        }
        const std::string rels_name = rels_part(p_.workbook_part);
        // current() makes each edit build on any earlier replacement of the same part. Nothing is
        // removed here; the new children are only appended.
        replace(rels_name, edit_list(p_, rels_name, current(rels_name), "Id", {}, rels));
        patch_titles(new_sheets);
        replace(kContentTypesPart, edit_list(p_, kContentTypesPart, current(kContentTypesPart), "PartName", {}, types));
    }
    return out;
}

// --- document properties ------------------------------------------------------------

// docProps/app.xml with the new sheets' titles after the worksheets' ones
// (the first group of HeadingPairs, whose count grows with them).
void BookWriter::patch_titles(const std::vector<const Target*>& added) {
    // The app properties part is found through the package relationships; without it nothing
    // changes.
    std::string part;
    for (const Relationship& r : p_.relationships(""))
        if (!r.external && ends_with(r.type, "/extended-properties")) part = r.target;
    if (part.empty() || !p_.find(part)) return;
    const std::vector<std::string> pieces = pieces_of(p_, part);
    // The worksheets' count: the first i4 of HeadingPairs.
    long worksheets = -1;
    std::string in, out, value_prefix;
    // HeadingPairs must come before TitlesOfParts, because titles are inserted and the vector size
    // rewritten only after the worksheet count has been read.
    bool in_pairs = false, in_titles = false, in_count = false, counted = false;
    long titles_seen = 0;
    bool inserted = false;
    const long add = (long)added.size();
    auto titles_xml = [&]() {
        std::string xml;
        for (const Target* t : added) {
            xml += "<" + value_prefix + "lpstr>";
            xml::escape_text(xml, t->title.data(), t->title.size());
            xml += "</" + value_prefix + "lpstr>";
        }
        return xml;
    };
    xml::Classifier classify;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string& t = pieces[i];
        const xml::Piece kind = classify(t);
        if (kind == xml::Piece::start || kind == xml::Piece::empty) {
            const xml::Tag tag = xml::read_tag(t);
            const std::string_view l = tag.local();
            if (l == "HeadingPairs") in_pairs = true;
            if (l == "TitlesOfParts") in_titles = true;
            if (l == "vector" && in_titles) {
                value_prefix = std::string(tag.prefix());
                std::string_view size;
                if (tag.get("size", size) && worksheets >= 0) {
                    // Example: a worksheet count of 3, size="4" and two new sheets give size="6"
                    // and a count of 5, with the new titles placed after the third lpstr.
                    out += with_attribute(t, "size", std::to_string(std::atol(std::string(size).c_str()) + add));
                    continue;
                }
            }
            if (l == "i4" && in_pairs && !counted && kind == xml::Piece::start) in_count = true;
            if (l == "lpstr" && in_titles && kind == xml::Piece::start) ++titles_seen;
        } else if (kind == xml::Piece::end) {
            const std::string_view l = xml::local_of(xml::end_name(t));
            if (l == "HeadingPairs") in_pairs = false;
            if (l == "i4") in_count = false;
            if (l == "lpstr" && in_titles && !inserted && worksheets >= 0 && titles_seen == worksheets) {
                out += t;
                out += titles_xml();
                inserted = true;
                continue;
            }
            // When the vector holds no more titles than the worksheet count, the new ones go just
            // before its end tag.
            if (l == "vector" && in_titles && !inserted && worksheets >= 0 && titles_seen < worksheets + 1) {
                out += titles_xml();
                inserted = true;
            }
            if (l == "TitlesOfParts") in_titles = false;
        } else if (kind == xml::Piece::text && in_count) {
            worksheets = std::atol(t.c_str());
            counted = true;
            out += std::to_string(worksheets + add);
            continue;
        }
        out += t;
    }
    // The part is replaced only when the titles were inserted, so a count rewritten without them
    // is discarded.
    if (inserted) replace(part, out);
}

// --- the whole --------------------------------------------------------------------

void BookWriter::replace(const std::string& part, std::string data) { replaced_[lower(part)] = std::move(data); }

// The latest replacement wins over the package's bytes, so edits of the same part chain on each
// other; a part found in neither place is an Error.
std::string BookWriter::current(const std::string& part) {
    auto r = replaced_.find(lower(part));
    if (r != replaced_.end()) return r->second;
    const std::string* data = p_.bytes(part);
    if (!data) throw Error(p_.shown, part + ": a part the package lacks");
    return *data;
}

// The steps run in a fixed order. The formulas of every sheet are collected first so that refusals
// and results see them all, and refusals come before any decision. decide_results produces the
// fed_ that recompute_results needs, and the workbook, styles and calculation chain are patched
// last. With no writes and no new sheets, nothing is scanned and the outcome stays empty.
BookWriter::Outcome BookWriter::prepare() {
    Outcome outcome;
    bool any = false;
    for (const Target& t : targets_) any = any || !t.edit.writes.empty() || t.index < 0;
    if (!any) return outcome;
    for (size_t i = 0; i < p_.sheets.size(); ++i) collect_formulas((int)i);
    refuse_blocked_writes();
    decide_results();
    recompute_results(outcome);
    decide_styles();
    decide_charts_and_pivots(outcome);
    for (const Target& t : targets_)
        for (const auto& e : t.edit.results) outcome.results_removed += e.second.kind == Kind::none;

    bool sheets_added = false;
    for (const Target& t : targets_) sheets_added = sheets_added || t.index < 0;
    // patched_workbook also edits the relationships and content types for new sheets. The
    // calculation chain removal below goes through current(), so its edits land on top of those.
    if (recalculate_ || sheets_added) replace(p_.workbook_part, patched_workbook());
    if (!new_xfs_.empty()) replace(styles_part_, patched_styles());
    if (formula_overwritten_) {
        // The calculation chain lists formula cells; one of them is a value now.
        for (const Relationship& r : p_.workbook_rels) {
            if (r.external || !ends_with(r.type, "/calcChain") || !p_.find(r.target)) continue;
            removed_.insert(lower(r.target));
            const std::string rels_name = rels_part(p_.workbook_part);
            replace(rels_name, edit_list(p_, rels_name, current(rels_name), "Id", {lower(r.id)}, {}));
            replace(kContentTypesPart, edit_list(p_, kContentTypesPart, current(kContentTypesPart), "PartName",
                                                 {"/" + lower(r.target)}, {}));
        }
    }
    // changed is true when any target has an edit or is new, or when any part is replaced or
    // removed.
    for (const Target& t : targets_) outcome.changed = outcome.changed || !t.edit.empty() || t.index < 0;
    outcome.changed = outcome.changed || !replaced_.empty() || !removed_.empty();
    return outcome;
}

// give sets the targets. A false answer, or an Unpatchable from give or prepare, returns false and
// leaves outcome untouched; any other exception passes to the caller.
bool BookWriter::plan(const std::function<bool()>& give, Outcome& outcome) {
    try {
        if (!give()) return false;
        outcome = prepare();
    } catch (const Unpatchable&) {
        return false;
    }
    return true;
}

// Checks that the listed sheets could be saved as they are. An index out of range gives false, and
// scan_positions or part_to_patch may throw Unpatchable, which plan turns into false. The empty
// edits stay in targets_, and since none of them has writes, prepare returns at once.
bool BookWriter::takes_unchanged(const std::vector<int>& indexes) {
    Outcome outcome;
    return plan(
        [&] {
            for (int index : indexes) {
                if (index < 0 || (size_t)index >= p_.sheets.size()) return false;
                // A save scans the sheet for the cells it may write; with none
                // to write, where they stand is all that can stop it.
                scan_positions(p_, part_to_patch(index));
                set(index, SheetEdit());
            }
            return true;
        },
        outcome);
}

// Entries go out in package order. A target sheet with a non-empty edit is streamed through
// patch_sheet, a replaced part is written from replaced_, a removed part is left out, and any
// other entry is copied. A sheet patch takes precedence over a replacement of the same name.
void BookWriter::write(ArchiveWriter& out) {
    std::map<std::string, const SheetEdit*> patched;
    for (const Target& t : targets_)
        if (t.index >= 0 && !t.edit.empty()) patched[lower(p_.sheets[(size_t)t.index].part)] = &t.edit;
    for (Entry& e : p_.entries) {
        const std::string name = lower(e.name);
        if (removed_.count(name)) continue;
        auto sheet = patched.find(name);
        if (sheet != patched.end()) {
            const SheetEdit& edit = *sheet->second;
            // e and edit are used while replace_stream runs the producer, which patch_sheet feeds
            // piece by piece.
            out.replace_stream(*e.origin, e.index, [&](const Pieces& emit) { patch_sheet(p_, e.name, edit, emit); });
            continue;
        }
        auto r = replaced_.find(name);
        if (r != replaced_.end()) {
            out.replace(*e.origin, e.index, r->second);
            continue;
        }
        out.copy(*e.origin, e.index);
    }
    // New sheet parts follow all existing entries, each handed over in one piece, and finish then
    // completes the archive.
    for (const auto& a : added_)
        out.add_stream(a.first, [&](const Pieces& emit) { emit(a.second.data(), a.second.size()); });
    out.finish();
}

}  // namespace tp::pkg
