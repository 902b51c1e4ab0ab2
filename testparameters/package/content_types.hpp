// [Content_Types].xml: the content type of each part, by extension and by
// part name, and the rewriting of its overrides.
#pragma once

#include "package/xml.hpp"

#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace tp::pkg {

extern const char* const kContentTypesPart;

struct ContentTypes : xml::Handler {
    std::unordered_map<std::string, std::string> defaults;   // lower-case extension
    std::unordered_map<std::string, std::string> overrides;  // lower-case part name, no leading "/"

    void start(const char* name, const char** attributes) override;
    void end(const char*) override {}
    // The type of a part ("" when none applies).
    const std::string& of(const std::string& part) const;
};

// Whether `type` is the content type of a macro-enabled workbook or template.
bool is_macro_workbook_type(const std::string& type);

// [Content_Types].xml with the overrides of `types` set (part name -> type).
class ContentTypesRewriter : public xml::Rewriter {
public:
    explicit ContentTypesRewriter(const std::map<std::string, std::string>& types) : types_(types) {}
    void start(const char* name, const char** attributes) override;
    void end(const char* name) override;

private:
    std::map<std::string, std::string>::const_iterator find(const char* part) const;
    const std::map<std::string, std::string>& types_;
    std::set<std::string> done_;
    std::string prefix_;
    int depth_ = 0;
};

}  // namespace tp::pkg
