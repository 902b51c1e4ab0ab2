/*
 * Maps a part name to the part that holds its relationships and back, decodes %XX escapes, and
 * resolves relationship targets against the source part's folder into package paths without "." or
 * "..". RelationshipsReader collects each Relationship element, resolving internal targets with
 * resolve and keeping external ones as written. RelationshipsRewriter copies a relationships part
 * through, drops the children whose Id is in the removed set, notes every Id it meets, and appends
 * the added relationships under unused rIdN ids just before the root element closes.
 */
#include "package/relationships.hpp"

#include "package/text.hpp"

namespace tp::pkg {

// For example "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and the package itself ("")
// gives "_rels/.rels".
std::string rels_part(const std::string& part) {
    size_t slash = part.rfind('/');
    if (slash == std::string::npos) return "_rels/" + part + ".rels";
    return part.substr(0, slash) + "/_rels/" + part.substr(slash + 1) + ".rels";
}

// The match is made on the lowered name, and "_rels/" must start the name or follow a "/"; for
// "xl/_rels/workbook.xml.rels" the marker is at 3, giving "xl/" plus "workbook.xml", the last 5
// characters (".rels") being cut off.
bool source_of(const std::string& rels, std::string& source) {
    const std::string lowered = lower(rels);
    if (!ends_with(lowered, ".rels")) return false;
    const size_t marker = lowered.rfind("_rels/");
    if (marker == std::string::npos || (marker && rels[marker - 1] != '/')) return false;
    source = rels.substr(0, marker) + rels.substr(marker + 6, rels.size() - marker - 6 - 5);
    return true;
}

std::string unescaped(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        auto hex = [](char ch) {
            return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                                     : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        };
        // Only a "%" followed by two hex digits is decoded, so "a%20b" gives "a b" while "100%" or
        // "%zz" stay as written.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += (char)(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string resolve(const std::string& source, const std::string& target) {
    std::string path;
    if (!target.empty() && target[0] == '/') {
        path = target.substr(1);
    } else {
        size_t slash = source.rfind('/');
        path = (slash == std::string::npos ? std::string() : source.substr(0, slash + 1)) + target;
    }
    std::vector<std::string> parts;
    size_t b = 0;
    // The "<=" lets the segment after the last "/" (or a path with no "/" at all) be read; a ".."
    // at the root is dropped, and empty and "." segments are skipped, so
    // "xl/worksheets/../media/a.png" gives "xl/media/a.png".
    while (b <= path.size()) {
        size_t e = path.find('/', b);
        if (e == std::string::npos) e = path.size();
        std::string seg = path.substr(b, e - b);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        b = e + 1;
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

void RelationshipsReader::start(const char* name, const char** a) {
    if (!xml::is(name, "Relationship")) return;
    Relationship r;
    const char* id = xml::attribute(a, "Id");
    const char* type = xml::attribute(a, "Type");
    const char* target = xml::attribute(a, "Target");
    const char* mode = xml::attribute(a, "TargetMode");
    r.id = id ? id : "";
    r.type = type ? type : "";
    // Only the exact value "External" marks a target as external; a missing Target gives an empty
    // one.
    r.external = mode && std::strcmp(mode, "External") == 0;
    r.target = target ? (r.external ? std::string(target) : resolve(source, target)) : std::string();
    out.push_back(std::move(r));
}

void RelationshipsRewriter::start(const char* name, const char** a) {
    // The depth is counted before the skip test so that elements nested in a dropped one keep
    // start and end balanced.
    ++depth_;
    // The root's prefix is kept so that added elements are written in the same namespace prefix.
    if (depth_ == 1) prefix_ = xml::prefix(name);
    if (skip_) return;
    if (depth_ == 2 && xml::is(name, "Relationship")) {
        const char* id = xml::attribute(a, "Id");
        // The id is noted before the removal test, so an added relationship never reuses the id of
        // a removed one.
        if (id) ids_.insert(id);
        if (id && removed_.count(id)) {
            // skip_ holds the depth of the dropped element; nothing is written until that element
            // ends.
            skip_ = depth_;
            return;
        }
    }
    open(name, a);
}

void RelationshipsRewriter::end(const char* name) {
    if (skip_) {
        if (skip_ == depth_) skip_ = 0;
        --depth_;
        return;
    }
    // Only the root's end writes the added relationships, so they come after every kept one.
    if (depth_ == 1) {
        int next = 1;
        for (const auto& rel : added_) {
            while (ids_.count("rId" + std::to_string(next))) ++next;
            const std::string id = "rId" + std::to_string(next++);
            const std::string element = prefix_ + "Relationship";
            const char* attributes[] = {"Id", id.c_str(), "Type", rel.first.c_str(), "Target", rel.second.c_str(),
                                        nullptr};
            open(element.c_str(), attributes);
            close(element.c_str());
        }
    }
    close(name);
    --depth_;
}

}  // namespace tp::pkg
