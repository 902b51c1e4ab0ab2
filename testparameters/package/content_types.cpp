/*
 * Reads the content types of a package's parts and rewrites their overrides. ContentTypes, as an
 * xml handler, collects Default and Override elements keyed by lower-case extension and by
 * lower-case part name without the leading slash. It answers a part's type from the overrides
 * first, then from the extensions. ContentTypesRewriter copies the document and replaces the
 * ContentType of each top-level Override whose part is in its map. Just before the root closes, it
 * appends an Override for each map entry that matched none.
 */
#include "package/content_types.hpp"

#include "package/text.hpp"

#include <vector>

namespace tp::pkg {

const char* const kContentTypesPart = "[Content_Types].xml";

void ContentTypes::start(const char* name, const char** a) {
    const char* type = xml::attribute(a, "ContentType");
    if (!type) return;
    if (xml::is(name, "Default")) {
        if (const char* ext = xml::attribute(a, "Extension")) defaults.emplace(lower(ext), type);
    } else if (xml::is(name, "Override")) {
        if (const char* part = xml::attribute(a, "PartName"))
            overrides.emplace(lower(part[0] == '/' ? part + 1 : part), type);
    }
}

// The part name is only lower-cased, so it must come without a leading slash to match an override.
// An extension counts only after the last slash, so "xl/a.b/c" has none.
const std::string& ContentTypes::of(const std::string& part) const {
    static const std::string none;
    auto o = overrides.find(lower(part));
    if (o != overrides.end()) return o->second;
    const size_t dot = part.rfind('.'), slash = part.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return none;
    auto d = defaults.find(lower(part.substr(dot + 1)));
    return d == defaults.end() ? none : d->second;
}

bool is_macro_workbook_type(const std::string& type) {
    return type == "application/vnd.ms-excel.sheet.macroEnabled.main+xml" ||
           type == "application/vnd.ms-excel.template.macroEnabled.main+xml";
}

void ContentTypesRewriter::start(const char* name, const char** a) {
    ++depth_;
    // Remembered so that appended Override elements carry the root's namespace prefix.
    if (depth_ == 1) prefix_ = xml::prefix(name);
    const char* part = depth_ == 2 && xml::is(name, "Override") ? xml::attribute(a, "PartName") : nullptr;
    auto it = part ? find(part) : types_.end();
    if (it == types_.end()) return open(name, a);
    done_.insert(it->first);
    std::vector<const char*> attrs;
    for (const char** p = a; *p; p += 2) {
        attrs.push_back(p[0]);
        attrs.push_back(std::strcmp(p[0], "ContentType") == 0 ? it->second.c_str() : p[1]);
    }
    attrs.push_back(nullptr);
    open(name, attrs.data());
}

void ContentTypesRewriter::end(const char* name) {
    if (depth_ == 1) {
        for (const auto& kv : types_) {
            if (done_.count(kv.first)) continue;
            const std::string element = prefix_ + "Override", part = "/" + kv.first;
            const char* attributes[] = {"PartName", part.c_str(), "ContentType", kv.second.c_str(), nullptr};
            open(element.c_str(), attributes);
            close(element.c_str());
        }
    }
    close(name);
    --depth_;
}

// Compares without case by scanning the map, because the map's keys keep their own case.
std::map<std::string, std::string>::const_iterator ContentTypesRewriter::find(const char* part) const {
    const std::string name = lower(part[0] == '/' ? part + 1 : part);
    for (auto it = types_.begin(); it != types_.end(); ++it)
        if (lower(it->first) == name) return it;
    return types_.end();
}

}  // namespace tp::pkg
