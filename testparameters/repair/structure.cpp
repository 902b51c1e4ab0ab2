// The package around the cells, after the library wrote it: parts it copied
// from the original keep their content types and relationships, custom
// document properties it did not write come back, docProps/app.xml stays
// the original's, and no relationship is left pointing to a part the
// package lacks.
#include "repair/steps.hpp"

#include "package/text.hpp"

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace tp::repair {
namespace {

using pkg::ends_with;
using pkg::lower;
using pkg::source_of;
using pkg::unescaped;

const char* const kContentTypes = pkg::kContentTypesPart;

// Both pointers must be non-null, so a part that is missing on either side never counts as
// unchanged.
bool same_bytes(const std::string* a, const std::string* b) { return a && b && *a == *b; }

// Collects edits in `types`, `removed` and `added_rels`, while `bring` adds parts to `written` at
// once; `finish` must run last to turn the collected edits into rewritten parts in `replacement`.
class Restorer {
public:
    Restorer(pkg::Package& o, pkg::Package& w, std::unordered_map<std::string, std::string>& r)
        : original(o), written(w), replacement(r), before(o.content_types()), after(w.content_types()) {}

    // Parts copied byte for byte: their type and relationships.
    void copied_parts() {
        // The bound is fixed before the loop, so the loop visits only the first `count` entries
        // even when `bring` adds more.
        const size_t count = written.entries.size();
        for (size_t i = 0; i < count; ++i) {
            // Copied by value, so the name stays valid even if `bring` adds entries while this
            // pass runs.
            const std::string name = written.entries[i].name;
            // Skips relationship parts, the content-types part (both compared case-insensitively)
            // and directory entries ending in "/".
            if (ends_with(lower(name), ".rels") || lower(name) == lower(kContentTypes) || ends_with(name, "/")) continue;
            pkg::Entry* was = original.find(name);
            if (!was) continue;
            const std::string type = before.of(name);
            // Only a type the original actually declared is restored; a part with no original type
            // is never retyped.
            const bool retype = !type.empty() && type != after.of(name);
            const std::string rels = pkg::rels_part(name);
            const bool lost_rels = original.find(rels) && !written.find(rels);
            if (!retype && !lost_rels) continue;
            // The unpacked sizes are compared first as a cheap filter; only a part whose bytes are
            // identical to the original's gets its type or relationships back, since the library
            // may have changed any other part.
            if (was->origin->unpacked_size(was->index) !=
                written.entries[i].origin->unpacked_size(written.entries[i].index))
                continue;
            if (!same_bytes(original.bytes(name), written.bytes(name))) continue;
            if (retype) types[name] = type;
            if (lost_rels) bring(rels);
        }
        // Brings the parts that the restored relationship parts point to.
        drain();
    }

    // The custom document properties of the original, in place of the library's.
    void custom_properties() {
        // The loop keeps overwriting `kept`, so the last matching root relationship whose target
        // exists is used.
        const pkg::Relationship* kept = nullptr;
        const std::vector<pkg::Relationship>& root_before = original.relationships("");
        for (const pkg::Relationship& r : root_before)
            if (!r.external && ends_with(r.type, "/custom-properties") && original.find(r.target)) kept = &r;
        if (!kept) return;
        // Only the first internal custom-properties relationship of the written package is
        // handled. Its part gets the original's bytes when they differ, and the function returns
        // either way.
        for (const pkg::Relationship& r : written.relationships("")) {
            if (r.external || !ends_with(r.type, "/custom-properties") || !written.find(r.target)) continue;
            const std::string* data = original.bytes(kept->target);
            // The key is the stored name of the entry found, not the relationship's target text.
            if (!same_bytes(data, written.bytes(r.target))) replacement[written.find(r.target)->name] = *data;
            return;
        }
        if (written.find(kept->target)) return;  // a part of that name is something else now
        bring(kept->target);
        drain();
        // Applied by `finish` only if `written` has a `_rels/.rels` part.
        added_rels["_rels/.rels"].emplace_back(kept->type, kept->target);
    }

    // Relationships to parts the package lacks: the part comes from the
    // original, or the relationship goes.
    void dangling() {
        // The size is read on every pass, so the scan also reaches relationship parts that `bring`
        // adds while it runs, if they land after the current index.
        for (size_t i = 0; i < written.entries.size(); ++i) {
            const std::string rels = written.entries[i].name;
            std::string source;
            if (!source_of(rels, source)) continue;
            for (const pkg::Relationship& r : written.relationships(source)) {
                // `present` accepts the target either as written or unescaped.
                if (r.external || r.target.empty() || present(r.target)) continue;
                if (original.find(r.target) || original.find(unescaped(r.target))) {
                    bring(original.find(r.target) ? r.target : unescaped(r.target));
                    drain();
                } else {
                    // Ids are kept in a set, so a repeated dangling id is removed once.
                    removed[rels].insert(r.id);
                }
            }
        }
    }

    // Writes the edits of content types and relationships; whether parts were added.
    bool finish() {
        // Each relationships part with removals, additions or both is rewritten once.
        std::set<std::string> rels_parts;
        for (const auto& kv : removed) rels_parts.insert(kv.first);
        for (const auto& kv : added_rels) rels_parts.insert(kv.first);
        static const std::set<std::string> none_removed;
        static const std::vector<std::pair<std::string, std::string>> none_added;
        for (const std::string& rels : rels_parts) {
            pkg::Entry* e = written.find(rels);
            if (!e) continue;
            auto r = removed.find(rels);
            auto a = added_rels.find(rels);
            std::vector<std::pair<std::string, std::string>> targets;
            if (a != added_rels.end()) {
                // Targets become absolute part names: "docProps/custom.xml" is passed as
                // "/docProps/custom.xml".
                for (const auto& rel : a->second) targets.emplace_back(rel.first, "/" + rel.second);
            }
            pkg::RelationshipsRewriter rewriter(r == removed.end() ? none_removed : r->second, targets);
            replacement[e->name] = written.rewrite(e->name, rewriter);
        }
        // Content types are rewritten only when some part needs its original type and the package
        // has the content-types part.
        if (!types.empty() && written.find(kContentTypes)) {
            pkg::ContentTypesRewriter rewriter(types);
            replacement[written.find(kContentTypes)->name] = written.rewrite(kContentTypes, rewriter);
        }
        // True only when `bring` added at least one part.
        return added;
    }

private:
    bool present(const std::string& part) { return written.find(part) || written.find(unescaped(part)); }

    // Copies a part of the original that `written` lacks, with its type; its
    // relationships and what they point to follow (see drain).
    void bring(const std::string& part) {
        pkg::Entry* was = original.find(part);
        // Returns when the part is already present, which also ends the recursion when
        // relationships form a cycle.
        if (!was || written.find(part)) return;
        written.add(original, *was);
        added = true;
        const std::string type = before.of(part);
        if (!type.empty() && type != after.of(part)) types[part] = type;
        std::string source;
        // A relationships part is queued so that `drain` can follow its targets; any other part
        // brings its own relationships part, which queues it in turn.
        if (source_of(part, source)) queue.push_back(part);
        else if (original.find(pkg::rels_part(part))) bring(pkg::rels_part(part));
    }

    // The parts that the relationships brought along point to.
    void drain() {
        // The queue is first in, first out, and `bring` may push more while it drains, so parts
        // are followed breadth first until none remain.
        while (!queue.empty()) {
            const std::string rels = queue.front();
            queue.pop_front();
            std::string source;
            // The result is ignored because only relationship parts are ever queued.
            source_of(rels, source);
            for (const pkg::Relationship& r : original.relationships(source))
                if (!r.external && !present(r.target)) bring(original.find(r.target) ? r.target : unescaped(r.target));
        }
    }

    pkg::Package& original;
    pkg::Package& written;
    std::unordered_map<std::string, std::string>& replacement;
    // Content types of the original (`before`) and the written package (`after`), compared to
    // decide retyping.
    const pkg::ContentTypes& before;
    const pkg::ContentTypes& after;
    // Part name to the content type it must be given.
    std::map<std::string, std::string> types;
    // Relationships part to the ids of its relationships to drop.
    std::map<std::string, std::set<std::string>> removed;
    // Relationships part to (type, target) pairs to append.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> added_rels;
    std::deque<std::string> queue;
    bool added = false;
};

// docProps/app.xml of the original with the sheet titles of the saved file.
class AppRewriter : public xml::Rewriter {
public:
    // Keeps a reference to `titles`, so the vector must outlive the rewriter.
    explicit AppRewriter(const std::vector<std::string>& t) : titles(t) {}
    // At depth 2, HeadingPairs and TitlesOfParts are written out afresh from `titles`. With titles
    // {"Data","Sheet2"}, HeadingPairs becomes Worksheets with count 2, and TitlesOfParts becomes a
    // size="2" vector of the two names. Their original children are then skipped.
    void start(const char* name, const char** a) override {
        ++depth;
        if (skip) return;
        open(name, a);
        if (depth == 2 && (xml::is(name, "HeadingPairs") || xml::is(name, "TitlesOfParts"))) {
            close_pending();
            const bool heading = xml::is(name, "HeadingPairs");
            out += "<vt:vector xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\" ";
            if (heading) {
                out += "size=\"2\" baseType=\"variant\"><vt:variant><vt:lpstr>Worksheets</vt:lpstr></vt:variant>"
                       "<vt:variant><vt:i4>" + std::to_string(titles.size()) + "</vt:i4></vt:variant></vt:vector>";
            } else {
                out += "size=\"" + std::to_string(titles.size()) + "\" baseType=\"lpstr\">";
                for (const std::string& t : titles) {
                    out += "<vt:lpstr>";
                    xml::escape_text(out, t.data(), t.size());
                    out += "</vt:lpstr>";
                }
                out += "</vt:vector>";
            }
            skip = depth;
        }
    }
    void end(const char* name) override {
        // Inside a skipped element only the depth is tracked, and nothing is written.
        if (skip && depth > skip) {
            --depth;
            return;
        }
        // The skipped element's own end tag is still written, and copying resumes after it.
        if (skip == depth) skip = 0;
        close(name);
        --depth;
    }
    void text(const char* s, int len) override {
        if (!skip) xml::Rewriter::text(s, len);
    }

private:
    const std::vector<std::string>& titles;
    int depth = 0, skip = 0;
};

}  // namespace

bool keep_package_structure(pkg::Package& original, pkg::Package& written,
                            std::unordered_map<std::string, std::string>& replacement) {
    // Custom properties and dangling relationships are handled after copied parts, so they see the
    // parts brought earlier. `finish` comes last, because it writes all the edits collected.
    Restorer r(original, written, replacement);
    r.copied_parts();
    r.custom_properties();
    r.dangling();
    return r.finish();
}

void keep_document_properties(pkg::Package& original, pkg::Package& written,
                              std::unordered_map<std::string, std::string>& replacement) {
    const std::string* app = original.bytes("docProps/app.xml");
    // Nothing is done unless both packages hold docProps/app.xml.
    if (!app || !written.find("docProps/app.xml")) return;
    std::vector<std::string> before, after;
    for (const pkg::Sheet& s : original.sheets) before.push_back(s.title);
    for (const pkg::Sheet& s : written.sheets) after.push_back(s.title);
    // With sheet titles equal in order, the original bytes come back unchanged. Otherwise, for
    // example ["A"] against ["A","B"], the original is rewritten with the saved titles.
    if (before == after) {
        if (!same_bytes(app, written.bytes("docProps/app.xml"))) replacement["docProps/app.xml"] = *app;
    } else {
        AppRewriter r(after);
        replacement["docProps/app.xml"] = original.rewrite("docProps/app.xml", r);
    }
}

}  // namespace tp::repair
