// The workbook part (its sheets, defined names, calculation settings and
// epoch) and the shared strings, as a Package reads them.
#include "package/package.hpp"

#include "package/error.hpp"
#include "package/text.hpp"

#include <algorithm>
#include <cstdlib>

namespace tp::pkg {
namespace {

// Keeps each sheet's title and relationship id in document order for read_workbook() to resolve.
// It appends a defined name to the package when its element closes, and sets the epoch and
// calculation settings on the package directly. Text is only collected between a definedName's
// start and end.
struct WorkbookReader : xml::Handler {
    Package& p;
    std::vector<std::pair<std::string, std::string>> sheets;  // title, relationship id
    std::string name_text;
    bool in_name = false;
    formula::DefinedName current;
    explicit WorkbookReader(Package& pkg) : p(pkg) {}
    void start(const char* name, const char** a) override {
        const char* l = xml::local(name);
        if (std::strcmp(l, "sheet") == 0) {
            const char* title = xml::attribute(a, "name");
            // The relationship id is matched by local name in any namespace, so a prefixed "r:id"
            // is found.
            const char* id = xml::attribute(a, "id", true);
            sheets.emplace_back(title ? title : "", id ? id : "");
        } else if (std::strcmp(l, "definedName") == 0) {
            in_name = true;
            name_text.clear();
            const char* n = xml::attribute(a, "name");
            const char* local_id = xml::attribute(a, "localSheetId");
            current.name = n ? n : "";
            // -1 when there is no localSheetId; atoi gives 0 for text that is not a number.
            current.sheet = local_id ? std::atoi(local_id) : -1;
        } else if (std::strcmp(l, "workbookPr") == 0) {
            const char* d = xml::attribute(a, "date1904");
            // Only "1" or "true" set the 1904 epoch; an absent or other value clears it.
            p.date1904 = d && (std::strcmp(d, "1") == 0 || std::strcmp(d, "true") == 0);
        } else if (std::strcmp(l, "calcPr") == 0) {
            p.has_calc_pr = true;
            const char* full = xml::attribute(a, "fullCalcOnLoad");
            p.calc_full_load = full ? full : "";
            const char* iterate = xml::attribute(a, "iterate");
            p.iterate = iterate && (std::strcmp(iterate, "1") == 0 || std::strcmp(iterate, "true") == 0);
            const char* count = xml::attribute(a, "iterateCount");
            if (count) {
                char* end = nullptr;
                const long n = std::strtol(count, &end, 10);
                // Taken only when strtol used the whole value and it lies in 0..32767: "100" sets
                // 100, while "100x" or "40000" leave iterate_count unchanged.
                if (end != count && *end == 0 && n >= 0 && n <= 32767) p.iterate_count = (int)n;
            }
        }
    }
    void end(const char* name) override {
        // The text may arrive over several text() calls, so it is copied only once the element
        // closes.
        if (in_name && xml::is(name, "definedName")) {
            in_name = false;
            current.text = name_text;
            p.names.push_back(current);
        }
    }
    void text(const char* s, int len) override {
        if (in_name) name_text.append(s, (size_t)len);
    }
};

// Without `wanted`, each si at depth 2 starts an entry in the package's shared strings and gets
// the text of its t elements outside rPh. With `wanted`, items are counted and only the listed
// ones get an entry in `picked`. Depths are sst 1, si 2, a plain t or r 3, rPr 4. Formatted runs,
// and items that have both a plain t and runs, are counted on the package.
struct SharedStringsReader : xml::Handler {
    Package& p;
    StringTable& out;
    // phonetic counts open rPh elements; their t text is never kept.
    int depth = 0, phonetic = 0;
    bool in_t = false;
    bool plain = false, runs = false;  // the item being read has a text of its own, runs
    // Only these items (sorted indexes), when given: their texts go to `picked`.
    const std::vector<size_t>* wanted = nullptr;
    StringTable* picked = nullptr;
    // item is the index of the next si; next_wanted is the first position in `wanted` whose index
    // is not below it.
    size_t item = 0, next_wanted = 0;
    bool keep = true;
    explicit SharedStringsReader(Package& pkg) : p(pkg), out(pkg.shared_strings) {}
    void start(const char* name, const char**) override {
        const char* l = xml::local(name);
        ++depth;
        if (std::strcmp(l, "si") == 0 && depth == 2) {
            if (wanted) {
                while (next_wanted < wanted->size() && (*wanted)[next_wanted] < item) ++next_wanted;
                keep = next_wanted < wanted->size() && (*wanted)[next_wanted] == item;
                if (keep) picked->start();
                ++item;
            } else {
                out.start();
            }
            plain = runs = false;
        } else if (std::strcmp(l, "rPh") == 0) {
            ++phonetic;
        } else if (std::strcmp(l, "t") == 0 && !phonetic) {
            in_t = true;
            if (depth == 3) plain = true;
        } else if (std::strcmp(l, "r") == 0 && depth == 3) {
            runs = true;
        } else if (std::strcmp(l, "rPr") == 0 && depth == 4) {
            ++p.formatted_runs;
        }
    }
    void end(const char* name) override {
        const char* l = xml::local(name);
        // Checked before depth drops, so depth 2 is this si itself.
        if (std::strcmp(l, "si") == 0 && depth == 2 && plain && runs) ++p.plain_before_runs;
        --depth;
        if (std::strcmp(l, "rPh") == 0) --phonetic;
        else if (std::strcmp(l, "t") == 0) in_t = false;
    }
    void text(const char* s, int len) override {
        if (!in_t) return;
        if (wanted) {
            if (keep && !picked->empty()) picked->append(s, (size_t)len);
        } else if (!out.empty()) {
            out.append(s, (size_t)len);
        }
    }
};

}  // namespace

// Runs at most once. It finds the workbook through the package's relationships, parses it,
// resolves each sheet's part and reads the shared strings unless they are to be read on demand.
void Package::read_workbook() {
    if (workbook_read_) return;
    // Set before any parsing, so a second call returns even when the first threw.
    workbook_read_ = true;
    for (const Relationship& r : relationships("")) {
        if (!r.external && ends_with(r.type, "/officeDocument")) {
            workbook_part = r.target;
            break;
        }
    }
    // Fails when no officeDocument relationship exists or its target is not in the package.
    if (workbook_part.empty() || !find(workbook_part)) fail(shown, "_rels/.rels", "no workbook part");
    workbook_rels = relationships(workbook_part);
    WorkbookReader h(*this);
    parse(workbook_part, h);
    for (auto& s : h.sheets) {
        Sheet sheet;
        sheet.title = s.first;
        // No break: when several relationships share the id, the last non-external one wins; a
        // sheet with none keeps its default part.
        for (const Relationship& r : workbook_rels)
            if (r.id == s.second && !r.external) sheet.part = r.target;
        sheets.push_back(std::move(sheet));
    }
    for (const Relationship& r : workbook_rels) {
        if (!r.external && ends_with(r.type, "/sharedStrings")) {
            shared_strings_part = r.target;
            // On demand only the part is remembered; shared_strings_at() streams it later.
            if (shared_strings_on_demand) continue;
            SharedStringsReader strings(*this);
            parse_streamed(r.target, strings);
        }
    }
}

// Sorts and deduplicates `wanted` in place, so the caller sees that order; texts then get their
// entries in ascending index order from one streamed pass.
void Package::shared_strings_at(std::vector<size_t>& wanted, StringTable& texts) {
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (wanted.empty() || shared_strings_part.empty()) return;
    SharedStringsReader strings(*this);
    strings.wanted = &wanted;
    strings.picked = &texts;
    // The reader counts runs again on each pass, so the counters are restored to keep repeated
    // calls from adding to them.
    const int runs = formatted_runs, before_runs = plain_before_runs;
    parse_streamed(shared_strings_part, strings);
    formatted_runs = runs;
    plain_before_runs = before_runs;
    // Indexes past the table's end get no text.
    while (texts.size() < wanted.size()) texts.start();
}

}  // namespace tp::pkg
