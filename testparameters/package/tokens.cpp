/*
 * Splits a part's XML into the pieces it is written in and hands each to a TokenSink, in one of
 * two ways. stream_tokens feeds the bytes through expat with only a default handler, so expat both
 * cuts the pieces and checks the XML. split_tokens cuts the pieces by hand, for a part already
 * checked. A Run carries, through one stream, whether the sink threw, whether a document type
 * declaration appeared and how many bytes reached the sink; stream_tokens reads it after parsing
 * to choose what to throw. The tag helpers read names and attributes straight out of a piece's
 * bytes as views, and unescape and write_tag convert values.
 */
#include "package/tokens.hpp"

#include "package/error.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace tp::xml {
namespace {

// Shared between the expat callbacks and stream_tokens through the parser's user data. Once
// stopped is set, later pieces are dropped and no more bytes are parsed.
struct Run {
    TokenSink& sink;
    std::exception_ptr failure;
    bool stopped = false, doctype = false, in_root = false;
    unsigned long long passed = 0;  // bytes handed to the sink
    explicit Run(TokenSink& s) : sink(s) {}
};

// Sets in_root at the first tag that is neither a declaration nor a processing instruction, then
// counts the piece's bytes and passes the piece on. An exception from the sink is stored here and
// rethrown after parsing, rather than let through expat's C code.
void on_piece(void* data, const char* s, int len) {
    Run& run = *static_cast<Run*>(data);
    if (run.stopped) return;
    try {
        if (!run.in_root && len > 1 && s[0] == '<' && s[1] != '?' && s[1] != '!') run.in_root = true;
        run.passed += (unsigned long long)len;
        run.sink.token(s, (size_t)len);
    } catch (...) {
        run.failure = std::current_exception();
        run.stopped = true;
    }
}

// Only marks the declaration and stops the stream; stream_tokens throws once Parse has returned.
void on_doctype(void* data, const char*, const char*, const char*, int) {
    Run& run = *static_cast<Run*>(data);
    run.doctype = true;
    run.stopped = true;
}

// Owns one expat parser for a single stream and frees it on every exit, including a throw. A
// failed creation is reported as out of memory.
struct Parser {
    const expat::CAPI* api;
    expat::XML_Parser p;
    explicit Parser(const expat::CAPI* a) : api(a) {
        p = api->ParserCreate_MM(nullptr, nullptr, nullptr);
        if (!p) throw std::bad_alloc();
    }
    ~Parser() { api->ParserFree(p); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

bool name_char(char c) {
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>' || c == '=');
}
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Writes a code point as one to four UTF-8 bytes. For example, 0xE9 is below 0x800 and becomes
// 0xC3 0xA9.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

}  // namespace

void stream_tokens(const expat::CAPI& table, const std::function<void(const pkg::Pieces&)>& produce, TokenSink& sink,
                   const std::string& part) {
    const expat::CAPI* api = &table;
    Parser parser(api);
    Run run(sink);
    api->SetUserData(parser.p, &run);
    // With no other handler, expat hands every piece of the part as written
    // to the default handler.
    api->SetDefaultHandlerExpand(parser.p, on_piece);
    api->SetStartDoctypeDeclHandler(parser.p, on_doctype);
    // The function is used only when the table's size field shows that the table holds it. With
    // deferral off, expat parses each chunk as it comes instead of holding large tokens back for
    // more input.
    if (api->size >= (int)(offsetof(expat::CAPI, SetReparseDeferralEnabled) + sizeof(void*)) &&
        api->SetReparseDeferralEnabled)
        api->SetReparseDeferralEnabled(parser.p, 0);
    bool ok = true;
    unsigned long long given = 0;
    std::string head;  // the part's first bytes, for a byte order mark expat does not pass on
    produce([&](const char* data, size_t size) {
        if (!ok || run.stopped) return;
        // Keeps at most the first three bytes, which may be spread across chunks.
        if (head.size() < 3) head.append(data, std::min<size_t>(size, 3 - head.size()));
        given += size;
        size_t pos = 0;
        // Up to the root element a byte at a time: a document type
        // declaration is seen as soon as its name is read.
        while (ok && pos < size && !run.in_root && !run.stopped) {
            ok = api->Parse(parser.p, data + pos, 1, 0) != expat::XML_STATUS_ERROR;
            ++pos;
        }
        // Once the root is open, the rest of the chunk goes to expat in one call.
        if (ok && !run.stopped && pos < size)
            ok = api->Parse(parser.p, data + pos, (int)(size - pos), 0) != expat::XML_STATUS_ERROR;
    });
    // The final call with no bytes lets expat report a root that is missing or left open.
    if (ok && !run.stopped) ok = api->Parse(parser.p, "", 0, 1) != expat::XML_STATUS_ERROR;
    // A declaration is checked first, because it stops parsing while ok may still be true. The
    // sink's own exception comes next, and expat's error last.
    if (run.doctype) throw pkg::Error(part + ": a document type declaration is not allowed in a workbook part");
    if (run.failure) std::rethrow_exception(run.failure);
    if (!ok)
        throw pkg::Error(part + ": not well-formed XML (" + api->ErrorString(api->GetErrorCode(parser.p)) +
                         " at line " + std::to_string((unsigned long)api->GetErrorLineNumber(parser.p)) + ")");
    // Expat passes on every byte except a UTF-8 byte order mark. If the part's text was converted
    // from another encoding, the count passed differs from the count given. For example, 1003
    // bytes given with a mark and 1000 passed match.
    const size_t bom = head == "\xEF\xBB\xBF" ? 3 : 0;
    if (run.passed + bom != given) throw pkg::Unpatchable(part + ": its XML is not UTF-8 as written");
}

// Decides by the first two bytes and the next-to-last one: "<a/>" is empty, "</a>" is an end,
// "<!--x-->" and "<?x?>" are other, and anything not starting with '<' is text.
Piece kind_of(std::string_view t) {
    if (t.empty() || t[0] != '<') return Piece::text;
    if (t.size() > 1 && t[1] == '/') return Piece::end;
    if (t.size() > 1 && (t[1] == '?' || t[1] == '!')) return Piece::other;
    return t.size() >= 2 && t[t.size() - 2] == '/' ? Piece::empty : Piece::start;
}

// Takes what follows the last colon.
std::string_view local_of(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view Tag::local() const { return local_of(name); }

// Cuts at the first colon and keeps the colon, so with one colon prefix() followed by local()
// gives the name back.
std::string_view Tag::prefix() const {
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon + 1);
}

namespace {

// Calls f(name, value) for each attribute of a tag until it returns true.
template <class F>
void each_attribute(std::string_view t, size_t from, size_t stop, F&& f) {
    size_t i = from;
    for (;;) {
        while (i < stop && blank(t[i])) ++i;
        if (i >= stop) return;
        const size_t nb = i;
        while (i < stop && name_char(t[i])) ++i;
        const std::string_view name = t.substr(nb, i - nb);
        while (i < stop && (blank(t[i]) || t[i] == '=')) ++i;
        if (i >= stop) return;
        // The byte after the blanks and '=' is taken as the quote, single or double, and the value
        // runs to the next same quote, still escaped.
        const char quote = t[i++];
        const size_t vb = i;
        while (i < stop && t[i] != quote) ++i;
        if (f(name, t.substr(vb, i - vb))) return;
        ++i;
    }
}

}  // namespace

bool Tag::get(std::string_view attribute, std::string_view& value) const {
    bool found = false;
    // stop leaves out the closing '>' or '/>', and attributes begin right after '<' and the name.
    const size_t stop = empty ? raw.size() - 2 : raw.size() - 1;
    each_attribute(raw, 1 + name.size(), stop, [&](std::string_view n, std::string_view v) {
        if (n != attribute) return false;
        value = v;
        found = true;
        return true;
    });
    return found;
}

std::vector<std::pair<std::string_view, std::string_view>> Tag::attributes() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    const size_t stop = empty ? raw.size() - 2 : raw.size() - 1;
    each_attribute(raw, 1 + name.size(), stop, [&](std::string_view n, std::string_view v) {
        out.emplace_back(n, v);
        return false;
    });
    return out;
}

// The name runs from after '<' to the first blank, '/' or '>'. For example, "<c r="A1"/>" gives
// the name "c" and empty true.
Tag read_tag(std::string_view t) {
    Tag tag;
    tag.raw = t;
    const size_t n = t.size();
    tag.empty = n >= 2 && t[n - 2] == '/';
    const size_t stop = tag.empty ? n - 2 : n - 1;
    size_t i = 1;
    while (i < stop && name_char(t[i])) ++i;
    tag.name = t.substr(1, i - 1);
    return tag;
}

void split_tokens(const std::function<void(const pkg::Pieces&)>& produce, TokenSink& sink) {
    // Holds the bytes from an unfinished piece onward until later chunks end it.
    std::string carry;  // an unfinished piece from the previous bytes
    // What a piece that starts with "<" ends with, and where to look for it.
    auto markup_end = [](const char* s, size_t n) -> size_t {
        auto find = [&](const char* what, size_t from) -> size_t {
            const size_t w = std::strlen(what);
            for (size_t i = from; i + w <= n; ++i)
                if (std::memcmp(s + i, what, w) == 0) return i + w;
            return 0;
        };
        // A comment ends only at "-->". A 0 result means the end is not in these bytes yet, so the
        // caller waits for more.
        if (n >= 4 && std::memcmp(s, "<!--", 4) == 0) return find("-->", 4);
        if (n >= 9 && std::memcmp(s, "<![CDATA[", 9) == 0) return 9;  // its text follows as text
        // A start of "<![CDATA[" cut off by the end of the chunk cannot be judged yet, so it waits
        // for more bytes.
        if (n < 9 && n >= 2 && s[1] == '!' && std::memcmp(s, "<![CDATA[", n) == 0) return 0;
        if (n >= 2 && s[1] == '?') return find("?>", 2);
        // A '>' inside a quoted attribute value does not end the tag.
        char quote = 0;
        for (size_t i = 1; i < n; ++i) {
            const char c = s[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                return i + 1;
            }
        }
        return 0;
    };
    bool in_cdata = false;
    // Returns how many bytes it consumed; the rest is carried into the next chunk. When final is
    // true, nothing may be left over.
    auto split = [&](const char* s, size_t n, bool final) -> size_t {
        size_t i = 0;
        while (i < n) {
            if (in_cdata) {
                size_t j = i;
                while (j + 3 <= n && std::memcmp(s + j, "]]>", 3) != 0) ++j;
                if (j + 3 > n) {
                    if (!final) {
                        // Keep what could begin "]]>".
                        const size_t keep = n - i < 2 ? n - i : 2;
                        if (n - keep > i) sink.token(s + i, n - keep - i);
                        return n - keep;
                    }
                    sink.token(s + i, n - i);
                    return n;
                }
                if (j > i) sink.token(s + i, j - i);
                sink.token(s + j, 3);
                in_cdata = false;
                i = j + 3;
                continue;
            }
            if (s[i] != '<') {
                size_t j = i;
                while (j < n && s[j] != '<') ++j;
                sink.token(s + i, j - i);
                i = j;
                continue;
            }
            const size_t end = markup_end(s + i, n - i);
            // Markup not yet ended is left, from i on, for the next chunk. At the end of the part
            // it is an error.
            if (!end) {
                if (final) throw pkg::Error("a part ends inside markup");
                return i;
            }
            sink.token(s + i, end);
            if (end == 9 && std::memcmp(s + i, "<![CDATA[", 9) == 0) in_cdata = true;
            i += end;
        }
        return n;
    };
    produce([&](const char* data, size_t size) {
        // With nothing carried, the chunk is split in place and only its unfinished tail is
        // copied.
        if (carry.empty()) {
            const size_t used = split(data, size, false);
            carry.assign(data + used, size - used);
            return;
        }
        // Otherwise the chunk is joined to the carried bytes, so that a piece split across chunks
        // is cut whole.
        carry.append(data, size);
        const size_t used = split(carry.data(), carry.size(), false);
        carry.erase(0, used);
    });
    if (!carry.empty()) split(carry.data(), carry.size(), true);
}

// Starts after "</" and stops at a blank or '>'.
std::string_view end_name(std::string_view t) {
    size_t i = 2, n = t.size();
    const size_t b = i;
    while (i < n && name_char(t[i])) ++i;
    return t.substr(b, i - b);
}

// Unknown entity names are copied as written, '&' and ';' included, and a '&' with no later ';'
// stays a plain byte. For example, "a&#x41;&amp;" gives "aA&".
std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '&') {
            // Attribute values normalise blanks to spaces; text keeps them.
            out += c;
            continue;
        }
        const size_t semi = raw.find(';', i);
        if (semi == std::string_view::npos) {
            out += c;
            continue;
        }
        const std::string_view ref = raw.substr(i + 1, semi - i - 1);
        if (ref == "amp") out += '&';
        else if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (!ref.empty() && ref[0] == '#') {
            unsigned long cp = 0;
            if (ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X'))
                cp = std::strtoul(std::string(ref.substr(2)).c_str(), nullptr, 16);
            else
                cp = std::strtoul(std::string(ref.substr(1)).c_str(), nullptr, 10);
            append_utf8(out, cp);
        } else {
            out.append(raw.data() + i, semi - i + 1);
        }
        i = semi;
    }
    return out;
}

// Values are put between double quotes exactly as given, so they must come already escaped.
std::string write_tag(std::string_view name, const std::vector<std::pair<std::string, std::string>>& attributes,
                      bool empty) {
    std::string out = "<";
    out.append(name.data(), name.size());
    for (const auto& a : attributes) {
        out += ' ';
        out += a.first;
        out += "=\"";
        out += a.second;
        out += '"';
    }
    out += empty ? "/>" : ">";
    return out;
}

}  // namespace tp::xml
