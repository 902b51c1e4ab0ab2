// Stored formula results: each formula of the written file keeps the result
// stored for it in the original unless what it reads changed; other results
// are removed and office programs asked to recalculate on opening.
#include "repair/steps.hpp"

#include "package/calc_model.hpp"
#include "package/points.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace tp::repair {
namespace {

using pkg::Cell;
using pkg::Cells;
using pkg::Kind;
using pkg::Points;


// The block of an array formula ("C1:C3"), or false.
bool parse_block(const std::string& ref, uint32_t& r1, uint32_t& c1, uint32_t& r2, uint32_t& c2) {
    // A single cell gives a one-cell block; a range has both ends parsed and put in order, so
    // "C3:C1" gives the same block as "C1:C3". Either end failing to parse makes the whole
    // reference false.
    size_t colon = ref.find(':');
    if (colon == std::string::npos) {
        if (!formula::parse_cell(ref.data(), ref.size(), r1, c1)) return false;
        r2 = r1;
        c2 = c1;
        return true;
    }
    if (!formula::parse_cell(ref.data(), colon, r1, c1) ||
        !formula::parse_cell(ref.data() + colon + 1, ref.size() - colon - 1, r2, c2))
        return false;
    if (r1 > r2) std::swap(r1, r2);
    if (c1 > c2) std::swap(c1, c2);
    return true;
}

// One per formula cell of the written file: `sheet` indexes written.sheets and `key` is its cell
// key. Its place in `nodes` is the id stored in formulas[].ids and used to index `readers`;
// `dirty` means its stored result cannot come back.
struct Node {
    int sheet;
    uint64_t key;
    bool dirty = false;
};


}  // namespace

// Works in four passes: collect changed cells and formula nodes per written sheet, mark dirty the
// formulas that changed or read a changed cell, spread dirtiness to every formula reading a dirty
// one, then sort each node into `restore`, `clear` and `held`.
Verdict decide(pkg::Package& original, pkg::Package& written) {
    const size_t count = written.sheets.size();
    Verdict verdict;
    verdict.restore.resize(count);
    verdict.clear.resize(count);
    verdict.changed.resize(count);
    verdict.held.resize(count);

    // The original sheet of each written one, matched by title.
    std::vector<const Cells*> before(count, nullptr);
    // The loop does not stop at a match, so an original with a title twice gives the last such
    // sheet. A written sheet with no match keeps null and is compared with an empty map, making
    // each of its cells changed.
    for (size_t i = 0; i < count; ++i)
        for (const pkg::Sheet& s : original.sheets)
            if (s.title == written.sheets[i].title) before[i] = &s.cells;

    // Cells whose content differs, and the formula cells of the written file.
    std::vector<Points> changed(count), formulas(count);
    std::vector<Node> nodes;
    bool any_change = false;
    // Empty map for written sheets that have no original, so lookups in it always miss.
    static const Cells no_cells;
    for (size_t i = 0; i < count; ++i) {
        const Cells& now = written.sheets[i].cells;
        const Cells& then = before[i] ? *before[i] : no_cells;
        // A written cell counts as changed when same_content says it differs, including a cell the
        // original lacks. `changed` holds packed positions for area queries; verdict.changed keeps
        // the cell key for recompute_results.
        for (const auto& kv : now) {
            auto old = then.find(kv.first);
            const Cell* was = old == then.end() ? nullptr : &old->second;
            if (!pkg::same_content(was, &kv.second)) {
                changed[i].keys.push_back(Points::pack(pkg::key_row(kv.first), pkg::key_column(kv.first)));
                verdict.changed[i].push_back(kv.first);
                any_change = true;
            }
            // Each formula cell becomes a node, its id stored beside its packed position so an
            // area query over `formulas` leads back to the node.
            if (kv.second.kind == Kind::formula) {
                const int id = (int)nodes.size();
                nodes.push_back(Node{(int)i, kv.first});
                formulas[i].keys.push_back(Points::pack(pkg::key_row(kv.first), pkg::key_column(kv.first)));
                formulas[i].ids.push_back(id);
            }
        }
        // A cell that held something in the original and is gone now also counts as changed; cells
        // of kind none in the original are ignored.
        for (const auto& kv : then) {
            if (kv.second.kind != Kind::none && !now.count(kv.first)) {
                changed[i].keys.push_back(Points::pack(pkg::key_row(kv.first), pkg::key_column(kv.first)));
                verdict.changed[i].push_back(kv.first);
                any_change = true;
            }
        }
    }
    // A sheet of the original that the written file lacks changed as a whole.
    for (const pkg::Sheet& s : original.sheets) {
        bool kept = false;
        for (const pkg::Sheet& w : written.sheets) kept = kept || w.title == s.title;
        if (!kept && !s.cells.empty()) any_change = true;
    }

    // The cells of an array formula's block belong to its formula.
    for (size_t id = 0, end = nodes.size(); id < end; ++id) {
        const Cell& cell = written.sheets[(size_t)nodes[id].sheet].cells.at(nodes[id].key);
        uint32_t r1, c1, r2, c2;
        if (cell.formula_type != 'a' || !parse_block(cell.block, r1, c1, r2, c2)) continue;
        if ((uint64_t)(r2 - r1 + 1) * (c2 - c1 + 1) > 1000000) continue;
        for (uint32_t r = r1; r <= r2; ++r)
            for (uint32_t col = c1; col <= c2; ++col) {
                // The anchor cell was registered when its node was made.
                if (pkg::key(r, col) == nodes[id].key) continue;
                formulas[(size_t)nodes[id].sheet].keys.push_back(Points::pack(r, col));
                formulas[(size_t)nodes[id].sheet].ids.push_back((int)id);
            }
    }
    // Both lists are sorted before any area query runs over them.
    for (Points& p : changed) std::sort(p.keys.begin(), p.keys.end());
    for (Points& p : formulas) p.sort();

    std::vector<std::string> titles;
    for (const pkg::Sheet& s : written.sheets) titles.push_back(s.title);
    // Built on the written titles and names, so the sheet numbers of resolved areas index
    // written.sheets and the vectors above.
    formula::Resolver resolver(titles, written.names);

    // Seeds: formulas that changed themselves, read what cannot be known, or
    // read a changed cell. Then what reads a dirty formula is dirty too.
    std::vector<std::vector<int>> readers(nodes.size());
    std::deque<int> queue;
    // Without any change no node turns dirty, and each formula falls to the restore branch below.
    if (any_change) {
        for (size_t id = 0; id < nodes.size(); ++id) {
            Node& node = nodes[id];
            const size_t s = (size_t)node.sheet;
            const Cell& cell = written.sheets[s].cells.at(node.key);
            const Cells& then = before[s] ? *before[s] : no_cells;
            auto old = then.find(node.key);
            // Seeds: a formula the original lacks or holds with other content, or one whose
            // formula_type is 'd', is dirty at once without resolving its references.
            bool dirty = old == then.end() || !pkg::same_content(&old->second, &cell) || cell.formula_type == 'd';
            formula::Refs refs;
            if (!dirty) {
                // References are resolved relative to the formula's own cell; one that cannot be
                // resolved makes the formula dirty.
                refs = resolver.refs(cell.value, node.sheet, pkg::key_row(node.key), pkg::key_column(node.key));
                dirty = refs.unresolved;
            }
            // Each area may span several sheets (first..last); sheet numbers outside the written
            // file are skipped. A changed cell in the area ends the scan as dirty; otherwise every
            // formula in the area gets this node as a reader.
            for (size_t a = 0; !dirty && a < refs.areas.size(); ++a) {
                const formula::Area& area = refs.areas[a];
                for (int sh = area.first; !dirty && sh <= area.last; ++sh) {
                    if (sh < 0 || (size_t)sh >= count) continue;
                    dirty = changed[(size_t)sh].any_in(area.r1, area.c1, area.r2, area.c2, [](size_t) { return true; });
                    if (dirty) break;
                    const Points& f = formulas[(size_t)sh];
                    // The callback returns false so the scan visits every formula in the area
                    // rather than stopping at the first.
                    f.any_in(area.r1, area.c1, area.r2, area.c2, [&](size_t k) {
                        const int from = (int)f.ids[k];
                        // Nodes are handled in id order, so a repeat of this id can only sit at
                        // the back of the list; checking back() keeps each reader once, and a
                        // formula is never its own reader.
                        if (from != (int)id && (readers[(size_t)from].empty() || readers[(size_t)from].back() != (int)id))
                            readers[(size_t)from].push_back((int)id);
                        return false;
                    });
                }
            }
            if (dirty) {
                node.dirty = true;
                queue.push_back((int)id);
            }
        }
        // Breadth-first spread from the seeds: a node is marked before it is queued, so each is
        // queued at most once and cycles end.
        while (!queue.empty()) {
            const int id = queue.front();
            queue.pop_front();
            for (int reader : readers[(size_t)id]) {
                if (nodes[(size_t)reader].dirty) continue;
                nodes[(size_t)reader].dirty = true;
                queue.push_back(reader);
            }
        }
    }

    // Dirty formulas lose their result; with an iterating workbook and the same formula in the
    // original, its old result is also kept in `held`. A clean formula takes back the original's
    // result if it had one, else it lands in neither list.
    for (const Node& node : nodes) {
        const size_t s = (size_t)node.sheet;
        const Cell& cell = written.sheets[s].cells.at(node.key);
        if (node.dirty) {
            verdict.clear[s].insert(node.key);
            const Cells& then = before[s] ? *before[s] : no_cells;
            auto old = then.find(node.key);
            if (written.iterate && old != then.end() && old->second.kind == Kind::formula && old->second.has_result &&
                pkg::same_content(&old->second, &cell))
                verdict.held[s][node.key] = {old->second.result_kind, old->second.result};
            uint32_t r1, c1, r2, c2;
            // The whole block of a dirty array formula is cleared too, its other cells being
            // values of that formula.
            if (cell.formula_type == 'a' && parse_block(cell.block, r1, c1, r2, c2) &&
                (uint64_t)(r2 - r1 + 1) * (c2 - c1 + 1) <= 1000000)
                for (uint32_t r = r1; r <= r2; ++r)
                    for (uint32_t col = c1; col <= c2; ++col) verdict.clear[s].insert(pkg::key(r, col));
            continue;
        }
        const Cells& then = before[s] ? *before[s] : no_cells;
        auto old = then.find(node.key);
        if (old != then.end() && old->second.kind == Kind::formula && old->second.has_result)
            verdict.restore[s][node.key] = {old->second.result_kind, old->second.result};
    }
    return verdict;
}

namespace {

using xml::Rewriter;


// The cell type attribute for a restored result; null (as for numbers) means no t attribute, which
// reads as a number.
const char* result_type(Kind kind) {
    switch (kind) {
    case Kind::text: return "str";
    case Kind::boolean: return "b";
    case Kind::error: return "e";
    case Kind::date: return "d";
    default: return nullptr;
    }
}

// Streams a sheet part: each cell element is buffered (attributes copied, children in `body`, the
// text of its <v> kept apart in `v_text`, `v_pos` marking where <v> stood) and written out by
// finish_cell with the edits for its key.
class SheetRewriter : public Rewriter {
public:
    explicit SheetRewriter(const SheetEdits& e) : edits(e) {}

    void start(const char* name, const char** a) override {
        ++depth;
        // Depth 4 is worksheet, sheetData, row, c. A cell whose r attribute is missing or does not
        // parse gets key 0.
        if (!in_cell && depth == 4 && xml::is(name, "c")) {
            close_pending();
            in_cell = true;
            cell_name = name;
            attributes.clear();
            for (const char** p = a; *p; p += 2) attributes.emplace_back(p[0], p[1]);
            body.clear();
            sink = &body;
            has_v = has_f = false;
            v_text.clear();
            skip = 0;
            const char* r = xml::attribute(a, "r");
            uint32_t row = 0, col = 0;
            key = r && formula::parse_cell(r, std::strlen(r), row, col) ? pkg::key(row, col) : 0;
            return;
        }
        // The <v> element is not copied into `body`; close_pending first completes any open start
        // tag so `v_pos` falls after it.
        if (in_cell && depth == 5) {
            if (xml::is(name, "v")) {
                close_pending();
                has_v = true;
                v_pos = body.size();
                in_v = true;
                return;
            }
            if (xml::is(name, "f")) has_f = true;
            // The inline string of a cell being cleared is dropped with all it holds; `skip`
            // records the depth where dropping began.
            if (xml::is(name, "is") && edits.clear->count(key)) skip = depth;
        }
        if (skip) return;
        open(name, a);
    }

    // The cell's own end tag is written by finish_cell, the end of <v> writes nothing, and ends
    // inside a dropped element are swallowed until the element's own end resets `skip`.
    void end(const char* name) override {
        if (in_cell && depth == 4) {
            finish_cell();
        } else if (in_v && depth == 5) {
            in_v = false;
        } else if (skip) {
            if (depth == skip) skip = 0;
        } else {
            close(name);
        }
        --depth;
    }

    void text(const char* s, int len) override {
        if (in_v) v_text.append(s, (size_t)len);
        else if (!skip) Rewriter::text(s, len);
    }

private:
    // Only one edit applies, in this order: a formula takes its restored result or loses an empty
    // <v>; a cleared non-formula cell loses its value and type; a date cell becomes t="d" with its
    // ISO text; any other cell may take its number text.
    void finish_cell() {
        close_pending();
        sink = &out;
        in_cell = false;
        // Without a <v>, a new one goes after all other children, such as <f>.
        if (!has_v) v_pos = body.size();
        const char* new_type = nullptr;
        bool set_type = false, drop_type = false;
        std::string v = v_text;
        bool keep_v = has_v;
        // A restored number result has a null type with set_type true, so the cell's old t
        // attribute is removed and none is written.
        if (has_f) {
            auto r = edits.restore->find(key);
            if (r != edits.restore->end()) {
                new_type = result_type(r->second.first);
                set_type = true;
                v = r->second.second;
                keep_v = true;
            } else if (v.empty()) {
                keep_v = false;  // no result: none rather than an empty one
            }
        } else if (edits.clear->count(key)) {
            keep_v = false;  // a value of an array formula's block whose formula must be computed again
            drop_type = true;
        } else if (edits.dates->count(key)) {
            new_type = "d";
            set_type = true;
            v = edits.dates->at(key);
        } else {
            auto fix = edits.numbers->find(key);
            if (fix != edits.numbers->end()) v = fix->second;
        }
        out += '<';
        out += cell_name;
        for (auto& a : attributes) {
            // Only an unprefixed t attribute is the cell type; it is left out whenever the type is
            // set anew or dropped.
            if (std::strcmp(xml::local(a.first.c_str()), "t") == 0 && a.first.find(':') == std::string::npos) {
                if (set_type || drop_type) continue;
            }
            out += ' ';
            out += a.first;
            out += "=\"";
            xml::escape_attribute(out, a.second.c_str());
            out += '"';
        }
        if (set_type && new_type) {
            out += " t=\"";
            out += new_type;
            out += '"';
        }
        // Keeping a value splits `body` at `v_pos` and puts the new <v> there; otherwise `body`
        // goes out whole, since the old <v> never entered it. An empty cell closes itself.
        std::string inner = keep_v ? body.substr(0, v_pos) : body;
        if (keep_v) {
            inner += "<v>";
            xml::escape_text(inner, v.data(), v.size());
            inner += "</v>";
            inner.append(body, v_pos, std::string::npos);
        }
        if (inner.empty()) {
            out += "/>";
        } else {
            out += '>';
            out += inner;
            out += "</";
            out += cell_name;
            out += '>';
        }
    }

    const SheetEdits& edits;
    int depth = 0, skip = 0;
    bool in_cell = false, in_v = false, has_v = false, has_f = false;
    std::string cell_name, body, v_text;
    size_t v_pos = 0;
    uint64_t key = 0;
    std::vector<std::pair<std::string, std::string>> attributes;
};

// workbook.xml with calcPr asking for a full calculation on opening.
class WorkbookRewriter : public Rewriter {
public:
    // The root's prefix is recorded for an inserted element. The first calcPr under the root is
    // rewritten; without one, a calcPr is inserted before the first element that follows calcPr in
    // the workbook's element order, or before the root closes.
    void start(const char* name, const char** a) override {
        ++depth;
        if (depth == 1) {
            const char* colon = std::strchr(name, ':');
            prefix = colon ? std::string(name, (size_t)(colon - name + 1)) : std::string();
        }
        // Any existing fullCalcOnLoad is replaced by "1"; the array ends in null like the parser's
        // own attribute list.
        if (depth == 2 && !seen && xml::is(name, "calcPr")) {
            seen = true;
            std::vector<const char*> attrs;
            for (const char** p = a; *p; p += 2)
                if (std::strcmp(p[0], "fullCalcOnLoad") != 0) {
                    attrs.push_back(p[0]);
                    attrs.push_back(p[1]);
                }
            attrs.push_back("fullCalcOnLoad");
            attrs.push_back("1");
            attrs.push_back(nullptr);
            open(name, attrs.data());
            return;
        }
        // insert sets `seen`, so calcPr goes in only once, ahead of this element.
        if (depth == 2 && !seen && after_calc_pr(xml::local(name))) insert(name);
        open(name, a);
    }
    void end(const char* name) override {
        // No calcPr and none of the later elements: it is added as the root's last child.
        if (depth == 1 && !seen) insert(name);
        close(name);
        --depth;
    }

private:
    static bool after_calc_pr(const char* l) {
        static const char* const later[] = {"oleSize", "customWorkbookViews", "pivotCaches", "smartTagPr",
                                            "smartTagTypes", "webPublishing", "fileRecoveryPr",
                                            "webPublishObjects", "extLst"};
        for (const char* x : later)
            if (std::strcmp(l, x) == 0) return true;
        return false;
    }
    void insert(const char*) {
        seen = true;
        close_pending();
        // Written with the root's prefix so it lands in the same namespace as its siblings.
        out += "<" + prefix + "calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/>";
    }
    std::string prefix;  // of the root element, which the calcPr element shares
    int depth = 0;
    bool seen = false;
};

}  // namespace

std::string rewrite_sheet(pkg::Package& written, const pkg::Sheet& sheet, const SheetEdits& edits) {
    SheetRewriter r(edits);
    return written.rewrite(sheet.part, r);
}

// Cell keys are 1-based and calc references 0-based: a changed cell at key row 3, column 2 is
// CellRef{s, 2, 1}. With nothing changed there is nothing to compute.
void recompute_results(pkg::Package& written, Verdict& verdict, std::vector<pkg::BookWriter::Recomputed>& report) {
    std::vector<calc::CellRef> changed;
    for (size_t s = 0; s < verdict.changed.size(); ++s)
        for (uint64_t k : verdict.changed[s])
            changed.push_back(calc::CellRef{(int)s, pkg::key_row(k) - 1, pkg::key_column(k) - 1});
    if (changed.empty()) return;
    // The formulas not fed hold the results restored; the rest none, but
    // where the workbook iterates: a cycle keeps the results the original
    // held where it holds them.
    const auto hold = [&](const std::vector<std::unordered_map<uint64_t, std::pair<Kind, std::string>>>& results) {
        for (size_t s = 0; s < written.sheets.size(); ++s)
            for (const auto& kv : results[s]) {
                auto cell = written.sheets[s].cells.find(kv.first);
                if (cell == written.sheets[s].cells.end() || cell->second.kind != Kind::formula) continue;
                cell->second.has_result = true;
                cell->second.result_kind = kv.second.first;
                cell->second.result = kv.second.second;
            }
    };
    hold(verdict.restore);
    hold(verdict.held);
    calc::Model model;
    pkg::fill_model(written, model);
    // Each computed result that has a stored form moves its cell from `clear` to `restore`;
    // otherwise the cell is cleared with its reason, "no result" when none was given.
    for (const calc::Result& r : calc::Recalc().run(model, changed)) {
        const size_t s = (size_t)r.cell.sheet;
        const uint64_t k = pkg::key(r.cell.row + 1, r.cell.column + 1);
        auto held = written.sheets[s].cells.find(k);
        const bool formula_cell = held != written.sheets[s].cells.end() && held->second.kind == Kind::formula;
        pkg::BookWriter::Recomputed item;
        item.sheet = r.cell.sheet;
        item.title = written.sheets[s].title;
        item.row = r.cell.row + 1;
        item.column = r.cell.column + 1;
        const std::string* text = model.formula(r.cell.sheet, r.cell.row, r.cell.column);
        item.formula = text ? *text : std::string();
        Kind kind;
        std::string value;
        if (r.outcome.computed && pkg::stored_form(r.outcome.value, kind, value)) {
            item.result.computed = true;
            item.result.kind = kind;
            item.result.value = value;
            verdict.restore[s][k] = {kind, value};
            verdict.clear[s].erase(k);
        } else {
            item.result.reason = r.outcome.reason.empty() ? "no result" : r.outcome.reason;
            verdict.restore[s].erase(k);
            verdict.clear[s].insert(k);
        }
        // Only formula cells are reported, though a block's other cells still have their verdict
        // changed above.
        if (formula_cell) report.push_back(std::move(item));  // (an array block's other cells go with it)
    }
}

// Rewrites only the workbook part, via WorkbookRewriter.
std::string ask_for_recalculation(pkg::Package& written) {
    WorkbookRewriter r;
    return written.rewrite(written.workbook_part, r);
}

}  // namespace tp::repair
