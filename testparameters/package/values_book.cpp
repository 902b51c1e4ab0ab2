// The package of a values read (values_book.hpp): the content types, as far
// as they name the workbook and the shared strings, and the copy of the
// package that the library opens in place of the whole.
#include "package/values_book.hpp"

#include "package/error.hpp"
#include "package/relationships.hpp"
#include "package/text.hpp"
#include "package/xml.hpp"

#include <cstring>

namespace tp::pkg::values {
namespace {

const char* const kStringsType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";
// The workbook's content types in the order the library looks for them.
const char* const kWorkbookTypes[] = {
    "application/vnd.ms-excel.template.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml",
    "application/vnd.ms-excel.sheet.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
};

// Overrides and defaults in document order, by local name as the library's
// manifest reads them.
struct TypesReader : xml::Handler {
    // An entry without PartName or ContentType is kept with "", so the lists follow the file's
    // order and count.
    std::vector<std::pair<std::string, std::string>> overrides;  // part name, type
    std::vector<std::string> default_types;
    // Counts the open elements; depth 2 is a child of the root.
    int depth = 0;
    void start(const char* name, const char** a) override {
        ++depth;
        if (depth != 2) return;
        const char* type = xml::attribute(a, "ContentType");
        if (xml::is(name, "Override")) {
            const char* part = xml::attribute(a, "PartName");
            overrides.emplace_back(part ? part : "", type ? type : "");
        } else if (xml::is(name, "Default")) {
            default_types.emplace_back(type ? type : "");
        }
    }
    void end(const char*) override { --depth; }
    bool wants_text() const override { return false; }
};

// These parts go into the probe archive whole: the content types, every relationships part, the
// listed parts and the workbook. Any other entry is cut to kPrefix bytes.
bool read_at_open(const std::string& name, const std::string& workbook) {
    return name == "[Content_Types].xml" || ends_with(name, ".rels") || name == "docProps/core.xml" ||
           name == "docProps/custom.xml" || name == "xl/theme/theme1.xml" || name == "xl/styles.xml" ||
           name == workbook;
}

}  // namespace

Book::Book(std::unique_ptr<zip::Source> source, std::unique_ptr<zip::Inflater> inflater, const expat::CAPI& api)
    : archive_(std::move(source)), inflater_(std::move(inflater)), api_(api) {
    // Names are checked byte by byte: any byte at or above 0x80, or a NUL, rejects the package.
    for (const zip::Entry& e : archive_.entries())
        for (unsigned char ch : e.name)
            if (ch >= 0x80 || ch == 0) throw Error(e.name, "a name the reader does not copy");
    TypesReader types;
    const std::string text = bytes("[Content_Types].xml");
    xml::parse(api_, text.data(), text.size(), types, false, "[Content_Types].xml");
    // The first override of the shared strings type names the part, without its leading '/'. For
    // example, "/xl/sharedStrings.xml" becomes "xl/sharedStrings.xml". An empty name throws.
    for (const auto& o : types.overrides)
        if (o.second == kStringsType) {
            strings_part_ = o.first.empty() ? std::string() : o.first.substr(1);
            if (strings_part_.empty()) throw Error("[Content_Types].xml", "an empty part name");
            break;
        }
    // Each workbook type is tried in the order of kWorkbookTypes, and for each the first override
    // with a name wins. Unlike for the strings part, an empty name is skipped here rather than
    // thrown.
    for (const char* type : kWorkbookTypes) {
        for (const auto& o : types.overrides)
            if (o.second == type && !o.first.empty()) {
                workbook_part_ = o.first.substr(1);
                break;
            }
        if (!workbook_part_.empty()) break;
    }
    // With no workbook override, the usual path is used.
    if (workbook_part_.empty()) workbook_part_ = "xl/workbook.xml";
}

// The name is compared again, so only an entry of exactly this name is returned.
const zip::Entry* Book::exact(const std::string& name) const {
    const zip::Entry* e = archive_.find(name);
    return e && e->name == name ? e : nullptr;
}

std::string Book::bytes(const std::string& part) {
    const zip::Entry* e = exact(part);
    if (!e) throw Error(part, "no such part");
    // UINT64_MAX sets no limit: the whole entry is read.
    return archive_.read_all(*e, *inflater_, UINT64_MAX);
}

bool Book::read_strings(std::vector<std::string>& out) {
    const zip::Entry* e = exact(strings_part_);
    if (!e) throw Error(strings_part_, "no such part");
    return values::read_strings(archive_, *e, *inflater_, api_, out);
}

// A sheet part the package lacks returns 0, meaning no rows were handed over, so the library reads
// the part from its start.
uint64_t Book::read_sheet(const std::string& part, const Options& options, Sink& sink) {
    const zip::Entry* e = exact(part);
    if (!e) return 0;
    return values::read_sheet(archive_, *e, *inflater_, api_, options, sink);
}

// Each entry keeps its place and its name. The strings part, when one is named, becomes an sst
// table of the main namespace with no strings.
std::vector<std::pair<std::string, std::string>> Book::probe_entries() {
    static const std::string empty_table = std::string("<sst xmlns=\"") + kMainNamespace + "\"/>";
    std::vector<std::pair<std::string, std::string>> out;
    for (const zip::Entry& e : archive_.entries()) {
        std::string data;
        if (!strings_part_.empty() && e.name == strings_part_)
            data = empty_table;
        else if (read_at_open(e.name, workbook_part_))
            data = archive_.read_all(e, *inflater_, UINT64_MAX);
        else
            data = read_prefix(archive_, e, *inflater_, kPrefix);
        out.emplace_back(e.name, std::move(data));
    }
    return out;
}

// Each entry adds its name, a NUL, the decimal size of its bytes, a NUL and then the bytes. For
// example, ("a", "xy") adds 'a', NUL, "2", NUL, "xy". The size marks where each entry's bytes end.
std::string Book::probe_key(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string key;
    for (const auto& e : entries) {
        key += e.first;
        key += '\0';
        key += std::to_string(e.second.size());
        key += '\0';
        key += e.second;
    }
    return key;
}

// Every entry is stored uncompressed, in the given order.
std::string Book::probe_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip::StringSink out;
    zip::Writer writer(out);
    for (const auto& e : entries) {
        zip::NewEntry entry = zip::NewEntry::named(e.first);
        entry.method = zip::kStored;
        writer.add(entry, e.second, nullptr);
    }
    writer.finish();
    return std::move(out.bytes);
}

namespace {

struct WorkbookSheets : xml::Handler {
    std::vector<std::pair<std::string, std::string>> sheets;  // title, relationship id
    bool date1904 = false;
    int depth = 0;
    void start(const char* name, const char** a) override {
        ++depth;
        // Depth 3 reaches the sheet elements inside the root's children; depth 2 holds workbookPr.
        if (depth == 3 && xml::is(name, "sheet")) {
            const char* title = xml::attribute(a, "name");
            // The library takes the relationship from r:id of the
            // transitional namespace only (others leave the sheet out).
            const char* id = nullptr;
            // Attribute names come here as the namespace URI and the local name joined by a space.
            // If more than one matches, the last one is kept.
            for (const char** at = a; *at; at += 2)
                if (std::strcmp(at[0], "http://schemas.openxmlformats.org/officeDocument/2006/relationships id") == 0)
                    id = at[1];
            if (!title || !id || !*id) throw Error("workbook", "a sheet without a name or a relationship");
            sheets.emplace_back(title, id);
        } else if (depth == 2 && xml::is(name, "workbookPr")) {
            const char* d = xml::attribute(a, "date1904");
            // Only "1", "true", "0" and "false" pass, and any other value throws. An absent
            // attribute counts as false.
            if (d && std::strcmp(d, "1") != 0 && std::strcmp(d, "true") != 0 && std::strcmp(d, "0") != 0 &&
                std::strcmp(d, "false") != 0)
                throw Error("workbook", "a date1904 the reader does not read");
            date1904 = d && (std::strcmp(d, "1") == 0 || std::strcmp(d, "true") == 0);
        }
    }
    void end(const char*) override { --depth; }
    bool wants_text() const override { return false; }
};

// Accepts digits only, with no sign or blanks. The check before each step keeps n at or below
// 0xFFFFFF*10+9 = 167772159, which fits in uint32_t. An absent optional attribute returns false
// and leaves out unchanged.
bool number_attribute(const char** a, const char* local_name, uint32_t& out, bool required) {
    const char* v = xml::attribute(a, local_name);
    if (!v) {
        if (required) throw Error("xl/styles.xml", "a number format without its id");
        return false;
    }
    uint64_t n = 0;
    if (!*v) throw Error("xl/styles.xml", "an empty number");
    for (const char* p = v; *p; ++p) {
        if (*p < '0' || *p > '9' || n > 0xFFFFFFu) throw Error("xl/styles.xml", "a number the reader does not read");
        n = n * 10 + (uint64_t)(*p - '0');
    }
    out = (uint32_t)n;
    return true;
}

struct StylesReader : xml::Handler {
    Book::Formats& out;
    int depth = 0;
    std::string top;
    explicit StylesReader(Book::Formats& o) : out(o) {}
    void start(const char* name, const char** a) override {
        ++depth;
        // top remembers the current child of the root, so an element at depth 3 is read only
        // inside numFmts or cellXfs.
        if (depth == 2) top = xml::local(name);
        if (depth != 3) return;
        if (top == "numFmts" && xml::is(name, "numFmt")) {
            uint32_t id = 0;
            number_attribute(a, "numFmtId", id, true);
            const char* code = xml::attribute(a, "formatCode");
            if (!code) throw Error("xl/styles.xml", "a number format without its code");
            out.custom.emplace_back(id, code);
        } else if (top == "cellXfs" && xml::is(name, "xf")) {
            uint32_t id = 0;
            // An xf without numFmtId counts as id 0, so there is one entry for each cell style, in
            // order.
            number_attribute(a, "numFmtId", id, false);
            out.style_ids.push_back(id);
        }
    }
    void end(const char*) override { --depth; }
    bool wants_text() const override { return false; }
};

}  // namespace

std::vector<Book::SheetEntry> Book::sheets(bool& date1904) {
    WorkbookSheets reader;
    const std::string text = bytes(workbook_part_);
    xml::parse(api_, text.data(), text.size(), reader, true, workbook_part_);
    RelationshipsReader rels(workbook_part_);
    const std::string rels_text = bytes(rels_part(workbook_part_));
    xml::parse(api_, rels_text.data(), rels_text.size(), rels, true, rels_part(workbook_part_));
    std::vector<SheetEntry> out;
    for (const auto& s : reader.sheets) {
        const Relationship* found = nullptr;
        // Later relationships with the same id replace earlier ones, so the last match wins.
        for (const Relationship& r : rels.out)
            if (r.id == s.second) found = &r;
        // A missing or external relationship throws. A target that names no part only drops the
        // sheet.
        if (!found || found->external) throw Error(workbook_part_, "a sheet without its relationship");
        if (!exact(found->target)) continue;
        SheetEntry e;
        e.title = s.first;
        e.part = found->target;
        // A sheet counts as a chart sheet when its relationship type contains "chartsheet".
        e.chart = found->type.find("chartsheet") != std::string::npos;
        out.push_back(std::move(e));
    }
    date1904 = reader.date1904;
    return out;
}

Book::Formats Book::formats() {
    Formats out;
    // A package without xl/styles.xml gives empty lists rather than an error.
    if (!exact("xl/styles.xml")) return out;
    StylesReader reader(out);
    const std::string text = bytes("xl/styles.xml");
    xml::parse(api_, text.data(), text.size(), reader, true, "xl/styles.xml");
    return out;
}

}  // namespace tp::pkg::values
