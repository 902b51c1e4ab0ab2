// The cells of a sheet part, each resolved to its content (shared strings
// looked up, shared formulas moved to their cell), and what the part holds
// beside them (its profile), as a Package reads them.
#include "package/package.hpp"

#include "package/text.hpp"

#include <cstdlib>

namespace tp::pkg {
namespace {

// Nouns for the items of the extension lists of a sheet, by the ext's uri.
const char* extension_item(const std::string& uri, const char* local_name, const char** a) {
    // The uri is lowered so its case does not matter; inside a known extension only the one
    // element named for it gives a noun, and any other element gives nullptr and is not counted.
    const std::string u = lower(uri);
    if (u == "{05c60535-1f16-4fd2-b633-f4f36f0b64e0}")
        return std::strcmp(local_name, "sparklineGroup") == 0 ? "sparkline group" : nullptr;
    // An unknown or missing cfRule type still counts, as a plain conditional format extension.
    if (u == "{78c0d931-6437-407d-a8ee-f0aad7539e65}") {
        if (std::strcmp(local_name, "cfRule") != 0) return nullptr;
        const char* type = xml::attribute(a, "type");
        if (type && std::strcmp(type, "dataBar") == 0) return "data bar extension";
        if (type && std::strcmp(type, "iconSet") == 0) return "icon set extension";
        return "conditional format extension";
    }
    if (u == "{cce6a557-97bc-4b89-adb6-d9c93caab3df}")
        return std::strcmp(local_name, "dataValidation") == 0 ? "data validation extension" : nullptr;
    if (u == "{a8765ba9-456a-4dab-b4f3-acf838c121de}" || u == "{3a4cf648-6aed-40f4-86ff-dc5316d8aed3}")
        return std::strcmp(local_name, "slicer") == 0 ? "slicer" : nullptr;
    if (u == "{7e03d99c-dc04-49d9-9315-930204a7b6e9}")
        return std::strcmp(local_name, "timelineRef") == 0 ? "timeline" : nullptr;
    if (u == "{bbe1a952-aa13-448e-aadc-164f8a28a991}")
        return std::strcmp(local_name, "slicerCache") == 0 ? "slicer" : nullptr;
    return nullptr;
}

// Works by element depth: the root is 1, its children (counted in the profile and remembered in
// top) are 2, rows and the items of top-level lists are 3, cells 4 and a cell's v, f and is
// elements 5.
struct SheetReader : xml::Handler {
    Package& p;
    Sheet& sheet;
    int depth = 0;
    // the cell being read
    bool in_cell = false, in_v = false, in_f = false, in_is = false, in_t = false;
    // Nesting count of open rPh elements; the t elements inside them are phonetic readings and are
    // left out of the cell's text.
    int phonetic = 0;
    bool has_v = false, has_f = false, has_is = false;
    uint32_t row = 0, column = 0;
    std::string t, v, f, is, f_type, f_ref, f_si;
    // shared formulas: masters by si, and the cells that use them
    struct Master { uint32_t row, column; std::string text; };
    std::unordered_map<std::string, Master> masters;
    // The key of each cell that uses a shared formula and its si, moved in finish once every
    // master of the part is known.
    std::vector<std::pair<uint64_t, std::string>> shared_users;
    std::string top;  // the top-level element being read
    // extension lists
    int ext_depth = 0;
    std::string ext_uri;
    bool ext_counted = false;

    bool want_cells = true;
    uint32_t max_column = 0;  // cells beyond it are not kept (0: all)

    SheetReader(Package& pkg, Sheet& s, bool cells, uint32_t columns)
        : p(pkg), sheet(s), want_cells(cells), max_column(columns) {}
    // (Text is read in any case, for the date cells.)

    void start(const char* name, const char** a) override {
        ++depth;
        const char* l = xml::local(name);
        // Each top-level element is counted by its local name, so repeated ones add up.
        if (depth == 2) {
            ++sheet.profile.elements[l];
            top = l;
        }
        if (depth == 3) {
            if (top == "controls" && std::strcmp(l, "control") == 0) ++sheet.profile.items["form control"];
            if (top == "oleObjects" && std::strcmp(l, "oleObject") == 0) ++sheet.profile.items["embedded object"];
            if (top == "customSheetViews") ++sheet.profile.items["custom view"];
            if (top == "scenarios" && std::strcmp(l, "scenario") == 0) ++sheet.profile.items["scenario"];
            if (top == "cellWatches") ++sheet.profile.items["cell watch"];
            if (top == "protectedRanges") ++sheet.profile.items["protected range"];
            if (top == "mergeCells" && std::strcmp(l, "mergeCell") == 0)
                if (const char* ref = xml::attribute(a, "ref")) sheet.merged.push_back(ref);
        }
        // Inside an extension every element goes to extension_item alone, so nothing there is read
        // as a row or a cell.
        if (ext_depth) {
            if (const char* noun = extension_item(ext_uri, l, a)) {
                ++sheet.profile.items[noun];
                ext_counted = true;
            }
            return;
        }
        if (depth == 3 && std::strcmp(l, "ext") == 0) {
            const char* uri = xml::attribute(a, "uri");
            ext_uri = uri ? uri : "";
            ext_depth = depth;
            ext_counted = false;
            return;
        }
        if (std::strcmp(l, "row") == 0 && depth == 3) {
            const char* r = xml::attribute(a, "r");
            // A row without r follows the previous one; a non-numeric r gives 0, and the cells of
            // row 0 are dropped in finish_cell. The column restarts so that a first cell without r
            // lands in column 1.
            row = r ? (uint32_t)std::strtoul(r, nullptr, 10) : row + 1;
            column = 0;
        } else if (std::strcmp(l, "c") == 0 && depth == 4) {
            if (xml::attribute(a, "vm")) ++sheet.profile.items["rich value cell"];
            if (xml::attribute(a, "cm")) ++sheet.profile.items["dynamic array formula"];
            const char* type = xml::attribute(a, "t");
            const bool date = type && type[0] == 'd' && !type[1];
            if (date) ++sheet.iso_dates;
            // The date count is taken first, so iso_dates counts every date cell even when no
            // cells are wanted.
            if (!want_cells && !date) return;
            in_cell = true;
            const char* r = xml::attribute(a, "r");
            uint32_t rr = 0, cc = 0;
            if (r && formula::parse_cell(r, std::strlen(r), rr, cc)) {
                row = rr;
                column = cc;
            } else {
                ++column;
            }
            t = type ? type : "";
            // The buffers are reset so a cell without v, f or is does not inherit the previous
            // cell's.
            v.clear(); f.clear(); is.clear(); f_type.clear(); f_ref.clear(); f_si.clear();
            has_v = has_f = has_is = false;
        } else if (in_cell && depth == 5) {
            if (std::strcmp(l, "v") == 0) {
                in_v = has_v = true;
            } else if (std::strcmp(l, "f") == 0) {
                in_f = has_f = true;
                const char* ft = xml::attribute(a, "t");
                const char* ref = xml::attribute(a, "ref");
                const char* si = xml::attribute(a, "si");
                f_type = ft ? ft : "";
                f_ref = ref ? ref : "";
                f_si = si ? si : "";
            } else if (std::strcmp(l, "is") == 0) {
                in_is = has_is = true;
            }
        } else if (in_is) {
            // A t counts only when no rPh is open.
            if (std::strcmp(l, "rPh") == 0) ++phonetic;
            else if (std::strcmp(l, "t") == 0 && !phonetic) in_t = true;
        }
    }

    void end(const char* name) override {
        const char* l = xml::local(name);
        if (ext_depth) {
            // At the end of the ext itself, an extension in which no item was counted is counted
            // once as an extension list.
            if (depth == ext_depth) {
                if (!ext_counted) ++sheet.profile.items["extension list"];
                ext_depth = 0;
            }
            --depth;
            return;
        }
        if (in_cell && depth == 4) {
            finish_cell();
            in_cell = false;
        } else if (depth == 5) {
            // Leaving any child of a cell ends v, f and is alike.
            in_v = in_f = in_is = false;
        } else if (in_is) {
            if (std::strcmp(l, "rPh") == 0) --phonetic;
            else if (std::strcmp(l, "t") == 0) in_t = false;
        }
        --depth;
    }

    void text(const char* s, int len) override {
        // Text is appended, as a value may reach the handler in several pieces.
        if (in_v) v.append(s, (size_t)len);
        else if (in_f) f.append(s, (size_t)len);
        else if (in_t) is.append(s, (size_t)len);
    }

    std::string shared(const std::string& index) const {
        char* end = nullptr;
        unsigned long i = std::strtoul(index.c_str(), &end, 10);
        // A non-numeric or out-of-range index gives empty text and puts the cell's key in the
        // sheet's unreadable list.
        if (end == index.c_str() || i >= p.shared_strings.size()) {
            sheet.unreadable.push_back(key(row, column));
            return std::string();
        }
        return p.shared_strings[i];
    }

    void typed(Kind& kind, std::string& out) const {
        // Booleans become "1" or "0"; a missing or unknown type is read as a number.
        if (t == "s") { kind = Kind::text; out = shared(v); }
        else if (t == "inlineStr") { kind = Kind::text; out = has_is ? is : v; }
        else if (t == "str") { kind = Kind::text; out = v; }
        else if (t == "b") { kind = Kind::boolean; out = (v == "1" || v == "true") ? "1" : "0"; }
        else if (t == "e") { kind = Kind::error; out = v; }
        else if (t == "d") { kind = Kind::date; out = v; }
        else { kind = Kind::number; out = v; }
    }

    void finish_cell() {
        // A cell outside 1..kMaxRow or 1..kMaxColumn is dropped whole, so it cannot serve as a
        // shared-formula master either.
        if (!row || !column || row > formula::kMaxRow || column > formula::kMaxColumn) return;
        Cell cell;
        const uint64_t k = key(row, column);
        if (has_f) {
            cell.kind = Kind::formula;
            cell.formula_type = f_type == "shared" ? 's' : f_type == "array" ? 'a' : f_type == "dataTable" ? 'd' : 0;
            cell.value = f;
            if (cell.formula_type == 'a') cell.block = f_ref;
            if (cell.formula_type == 's') {
                // A shared f with text is the master for its si, one without text uses it; both
                // are noted before the column limit below, so a master beyond max_column still
                // serves the kept cells.
                if (!f.empty()) masters[f_si] = Master{row, column, f};
                else shared_users.emplace_back(k, f_si);
            }
            // A data table keeps no formula text, only a marker starting with byte 1 followed by
            // its ref, so it never equals a written formula.
            if (cell.formula_type == 'd') cell.value = "\x01table " + f_ref;
            if (max_column && column > max_column) return;
            const bool text_result = t == "str" || t == "s" || t == "inlineStr";
            // An empty v is still a result when the type is textual, since a formula may yield an
            // empty string.
            if (has_v && (!v.empty() || text_result)) {
                cell.has_result = true;
                typed(cell.result_kind, cell.result);
            }
        } else if (has_v || has_is) {
            if (max_column && column > max_column) return;
            typed(cell.kind, cell.value);
            // A number cell with empty v holds nothing and is not stored.
            if (cell.kind == Kind::number && cell.value.empty()) cell.kind = Kind::none;
        }
        if (cell.kind == Kind::none) return;
        sheet.cells.emplace(k, std::move(cell));
    }

    void finish() {
        for (auto& use : shared_users) {
            // The user's offset from its master shifts the text: a master at row 2, column 3 used
            // at row 5, column 3 is moved by 3 rows and 0 columns.
            Cell& cell = sheet.cells[use.first];
            auto m = masters.find(use.second);
            std::string moved;
            if (m != masters.end() &&
                formula::translate(m->second.text, (long)key_row(use.first) - (long)m->second.row,
                                   (long)key_column(use.first) - (long)m->second.column, moved))
                cell.value = moved;
            else
                cell.value = "\x01shared " + use.second;  // unknown: counts as different
        }
    }
};

}  // namespace

bool same_content(const Cell* a, const Cell* b) {
    // A missing cell and one of kind none are equal to each other and to nothing else.
    const bool ea = !a || a->kind == Kind::none, eb = !b || b->kind == Kind::none;
    if (ea || eb) return ea && eb;
    if (a->kind != b->kind) return false;
    if (a->value == b->value) return true;
    // Numbers written differently still match by value, so "1.0" equals "1", provided both start
    // with a number.
    if (a->kind == Kind::number) {
        char *end_a = nullptr, *end_b = nullptr;
        double x = std::strtod(a->value.c_str(), &end_a), y = std::strtod(b->value.c_str(), &end_b);
        return end_a != a->value.c_str() && end_b != b->value.c_str() && x == y;
    }
    return false;
}

void Package::read_sheets(bool cells, bool parse) {
    for (Sheet& sheet : sheets) {
        if (sheet.part.empty() || !find(sheet.part)) continue;
        // Relationships are read for every sheet whose part exists, whether or not its cells are
        // parsed.
        sheet.rels = relationships(sheet.part);
        if (parse) read_sheet_part(sheet, cells);
    }
}

void Package::read_sheet_part(Sheet& sheet, bool cells, uint32_t max_column) {
    if (sheet.part.empty() || !find(sheet.part)) return;
    // Everything taken from the part is reset, so reading a sheet again does not add to what an
    // earlier read left.
    sheet.cells.clear();
    sheet.merged.clear();
    sheet.unreadable.clear();
    sheet.profile = SheetProfile();
    sheet.iso_dates = 0;
    // A cell takes some 40 bytes of XML or more: room for them at once.
    if (cells) sheet.cells.reserve(bytes(sheet.part)->size() / 40);
    // Names as written: the reader goes by local names alone, and the parse
    // is quicker without resolving a namespace for every cell.
    SheetReader h(*this, sheet, cells, max_column);
    parse(sheet.part, h, false);
    // finish must follow the parse, as shared formulas are moved only once all masters are known.
    h.finish();
}

}  // namespace tp::pkg
