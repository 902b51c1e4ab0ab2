// Relationships between the parts of a package: the part that holds those of
// a part, targets resolved to part names, and the reading and rewriting of a
// relationships part.
#pragma once

#include "package/xml.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tp::pkg {

struct Relationship {
    std::string id, type, target;  // target: the part's name in the package, or the external target
    bool external = false;
};

// The part name `target` refers to from `source` (relative to its folder, or
// from the root when it starts with "/").
std::string resolve(const std::string& source, const std::string& target);
// The part that holds the relationships of `part` ("" for the package's own).
std::string rels_part(const std::string& part);
// The part whose relationships the part `rels` holds ("" for the package's
// own); false when `rels` is no relationships part.
bool source_of(const std::string& rels, std::string& source);
// A part name as a relationship may write it: %XX escapes decoded.
std::string unescaped(const std::string& s);

// Reads the relationships of the part `source`.
struct RelationshipsReader : xml::Handler {
    explicit RelationshipsReader(std::string of) : source(std::move(of)) {}
    void start(const char* name, const char** attributes) override;
    void end(const char*) override {}
    std::string source;
    std::vector<Relationship> out;
};

// A relationships part without the relationships `removed` (by id) and with
// `added` (type, target as written), each given the first free id rIdN.
class RelationshipsRewriter : public xml::Rewriter {
public:
    RelationshipsRewriter(const std::set<std::string>& removed,
                          const std::vector<std::pair<std::string, std::string>>& added)
        : removed_(removed), added_(added) {}
    void start(const char* name, const char** attributes) override;
    void end(const char* name) override;
    void text(const char* s, int len) override {
        if (!skip_) Rewriter::text(s, len);
    }
    void other(const char* s, int len) override {
        if (!skip_) Rewriter::other(s, len);
    }

private:
    const std::set<std::string>& removed_;
    const std::vector<std::pair<std::string, std::string>>& added_;
    std::set<std::string> ids_;
    std::string prefix_;
    int depth_ = 0, skip_ = 0;
};

}  // namespace tp::pkg
