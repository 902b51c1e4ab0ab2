// A part's XML as the pieces it is written in: start and end tags whole,
// text, comments and declarations, each exactly as its bytes stand in the
// part. Expat checks the part as it streams through (well-formed, no
// document type declaration) and hands over every byte in order, so that a
// part can be patched by copying all of it but the few pieces that change.
// And the small helpers that read and write single tags.
#pragma once

#include "package/archive.hpp"
#include "package/expat.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tp::xml {

class TokenSink {
public:
    virtual ~TokenSink() = default;
    // One piece: a whole tag, or text (which may come in several pieces).
    virtual void token(const char* s, size_t n) = 0;
};

// Streams the bytes that `produce` hands over (piece by piece) through expat
// and the pieces of XML to `sink`. `part` names the part in the pkg::Error
// thrown for XML that is not well-formed or holds a document type
// declaration. A part whose pieces do not add up to its bytes (one in an
// encoding other than UTF-8) throws pkg::Unpatchable.
void stream_tokens(const expat::CAPI& api, const std::function<void(const pkg::Pieces&)>& produce, TokenSink& sink,
                   const std::string& part);

// What a piece is.
enum class Piece { text, start, empty, end, other };
// What a piece is by its first bytes: for pieces out of a CDATA section.
Piece kind_of(std::string_view token);

// What each piece of a part is, in order: the pieces of a CDATA section's
// text are text, whatever they look like.
class Classifier {
public:
    Piece operator()(std::string_view token) {
        if (cdata_) {
            if (token == "]]>") {
                cdata_ = false;
                return Piece::other;
            }
            return Piece::text;
        }
        if (token.size() >= 9 && token.compare(0, 9, "<![CDATA[") == 0) {
            cdata_ = true;
            return Piece::other;
        }
        return kind_of(token);
    }
    // Whether the last text piece classified lay in a CDATA section (its
    // bytes are the text itself, not escaped).
    bool in_cdata() const { return cdata_; }

private:
    bool cdata_ = false;
};

// A start (or empty-element) tag: its name as written and its attributes,
// values still escaped as written.
struct Tag {
    std::string_view raw;  // the whole tag
    std::string_view name;
    bool empty = false;
    // The attributes in order, (name, escaped value).
    std::vector<std::pair<std::string_view, std::string_view>> attributes() const;
    // The local part of the name ("c" of "x:c").
    std::string_view local() const;
    // The prefix with its colon ("x:" of "x:c"; "" for "c").
    std::string_view prefix() const;
    // The raw (escaped) value of the attribute of that name as written, or
    // false.
    bool get(std::string_view attribute, std::string_view& value) const;
};
// Reads a start or empty-element tag (well-formed, as expat passed it).
Tag read_tag(std::string_view token);
// The name of an end tag.
std::string_view end_name(std::string_view token);
// The local part of a name.
std::string_view local_of(std::string_view name);

// Streams the bytes that `produce` hands over as pieces to `sink`, without
// checking them: only for a part that stream_tokens has read already.
void split_tokens(const std::function<void(const pkg::Pieces&)>& produce, TokenSink& sink);

// The text of escaped XML (attribute values, character data): entity and
// character references resolved.
std::string unescape(std::string_view raw);

// Writes a start tag from a name and (name, escaped value) pairs.
std::string write_tag(std::string_view name, const std::vector<std::pair<std::string, std::string>>& attributes,
                      bool empty);

}  // namespace tp::xml
