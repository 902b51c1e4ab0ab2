#include "package/xml_plain.hpp"

#include <cstdint>
#include <cstring>

namespace tp::xml {
namespace {

enum : unsigned char {
    kNameStart = 1,
    kName = 2,
    kSpace = 4,
    kText = 8,    // character data as written: printable ASCII but < & > and the tab and newline
    kValue = 16,  // attribute values as written: printable ASCII but < &
};

struct Classes {
    unsigned char of[256] = {};
    constexpr Classes() {
        for (int c = 0x20; c < 0x7F; ++c) {
            if (c != '<' && c != '&') of[c] |= kValue;
            if (c != '<' && c != '&' && c != '>') of[c] |= kText;
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (letter || c == '_' || c == ':') of[c] |= kNameStart | kName;
            if ((c >= '0' && c <= '9') || c == '.' || c == '-') of[c] |= kName;
        }
        of[(unsigned char)'\t'] |= kText | kSpace;
        of[(unsigned char)'\n'] |= kText | kSpace;
        of[(unsigned char)'\r'] |= kSpace;
        of[(unsigned char)' '] |= kSpace;
    }
};
constexpr Classes kClasses;

inline bool is(char c, unsigned char cls) { return (kClasses.of[(unsigned char)c] & cls) != 0; }

inline char* skip(char* p, char* end, unsigned char cls) {
    while (p < end && is(*p, cls)) ++p;
    return p;
}

constexpr size_t kIncomplete = (size_t)-1;
constexpr size_t kMostAttributes = 32;

// The length of the character of two to four bytes at p when it is UTF-8 for
// a character XML allows (no surrogates, U+FFFE or U+FFFF, nothing beyond
// U+10FFFF, no overlong form), 0 when it is not, kIncomplete when the data
// ends first.
size_t utf8_char(const char* p, const char* end) {
    const unsigned char c = (unsigned char)p[0];
    const size_t size = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (!size) return 0;
    if ((size_t)(end - p) < size) return kIncomplete;
    const unsigned char second = (unsigned char)p[1];
    unsigned char low = 0x80, high = 0xBF;
    if (c == 0xE0) low = 0xA0;
    else if (c == 0xED) high = 0x9F;
    else if (c == 0xF0) low = 0x90;
    else if (c == 0xF4) high = 0x8F;
    if (second < low || second > high) return 0;
    for (size_t i = 2; i < size; ++i)
        if (((unsigned char)p[i] & 0xC0) != 0x80) return 0;
    if (c == 0xEF && second == 0xBF && (unsigned char)p[2] >= 0xBE) return 0;
    return size;
}

// Line ends as expat reports them, rewritten in place: "\r\n" and a lone
// "\r" as "\n". Returns the new end.
char* normalize_newlines(char* p, char* end) {
    char* w = static_cast<char*>(std::memchr(p, '\r', (size_t)(end - p)));
    if (!w) return end;
    for (p = w; p < end; ++p) {
        if (*p != '\r') {
            *w++ = *p;
            continue;
        }
        *w++ = '\n';
        if (p + 1 < end && p[1] == '\n') ++p;
    }
    return w;
}

// Writes the UTF-8 of a character (one XML allows) at w; returns the end.
char* put_utf8(char* w, uint32_t c) {
    if (c < 0x80) {
        *w++ = (char)c;
    } else if (c < 0x800) {
        *w++ = (char)(0xC0 | c >> 6);
        *w++ = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *w++ = (char)(0xE0 | c >> 12);
        *w++ = (char)(0x80 | ((c >> 6) & 0x3F));
        *w++ = (char)(0x80 | (c & 0x3F));
    } else {
        *w++ = (char)(0xF0 | c >> 18);
        *w++ = (char)(0x80 | ((c >> 12) & 0x3F));
        *w++ = (char)(0x80 | ((c >> 6) & 0x3F));
        *w++ = (char)(0x80 | (c & 0x3F));
    }
    return w;
}

bool xml_char(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The reference at p (a '&'): one of the five predefined entities or a
// character reference to a character XML allows. Its character goes to
// `c`; returns the reference's length, 0 for anything else, kIncomplete
// when the data ends first.
size_t reference(const char* p, const char* end, uint32_t& c) {
    const size_t most = (size_t)(end - p) < 16 ? (size_t)(end - p) : 16;
    const char* semicolon = static_cast<const char*>(std::memchr(p, ';', most));
    if (!semicolon) return most < 16 ? kIncomplete : 0;
    const size_t size = (size_t)(semicolon - p) + 1;
    const char* name = p + 1;
    const size_t n = size - 2;
    if (n >= 2 && name[0] == '#') {
        const bool hex = name[1] == 'x';
        const char* d = name + (hex ? 2 : 1);
        if (d == semicolon) return 0;
        uint32_t v = 0;
        for (; d < semicolon; ++d) {
            unsigned digit;
            if (*d >= '0' && *d <= '9') digit = (unsigned)(*d - '0');
            else if (hex && (*d | 0x20) >= 'a' && (*d | 0x20) <= 'f') digit = (unsigned)((*d | 0x20) - 'a' + 10);
            else return 0;
            v = v * (hex ? 16 : 10) + digit;
            if (v > 0x10FFFF) return 0;
        }
        if (!xml_char(v)) return 0;
        c = v;
        return size;
    }
    struct Named {
        const char* name;
        char c;
    };
    static const Named kNamed[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const Named& e : kNamed)
        if (std::strlen(e.name) == n && std::memcmp(e.name, name, n) == 0) {
            c = (uint32_t)e.c;
            return size;
        }
    return 0;
}

}  // namespace

// Reads the element at p (a '<' and a name start) into events_. Each name
// and value is ended in place by a null written over the byte after it,
// once the read has passed that byte. `after` is where the element ends.
PlainElements::Result PlainElements::element(char* p, char* end, char*& after) {
    open_.clear();
    for (;;) {
        // p is at a '<'.
        if (end - p < 2) return Result::more;
        if (p[1] == '/') {
            char* name = p + 2;
            char* q = skip(name, end, kName);
            if (q == end) return Result::more;
            const Span& top = open_.back();
            if ((size_t)(q - name) != top.size || std::memcmp(name, top.at, top.size) != 0) return Result::other;
            char* s = skip(q, end, kSpace);
            if (s == end) return Result::more;
            if (*s != '>') return Result::other;
            *q = 0;
            events_.push_back(Event{Event::end, name, 0});
            open_.pop_back();
            p = s + 1;
            if (open_.empty()) {
                after = p;
                return Result::ok;
            }
        } else {
            char* name = p + 1;
            if (!is(*name, kNameStart)) return Result::other;
            char* q = skip(name + 1, end, kName);
            const Span tag{name, (size_t)(q - name)};
            char* const name_end = q;
            const size_t first = attributes_.size();
            bool empty = false;
            for (;;) {
                char* s = skip(q, end, kSpace);
                if (s == end) return Result::more;
                if (*s == '>') {
                    q = s + 1;
                    break;
                }
                if (*s == '/') {
                    if (s + 1 == end) return Result::more;
                    if (s[1] != '>') return Result::other;
                    q = s + 2;
                    empty = true;
                    break;
                }
                if (s == q || !is(*s, kNameStart)) return Result::other;
                // (Each name is compared with those before it: a tag of many
                // attributes is expat's, which hashes them.)
                if (attributes_.size() - first >= 2 * kMostAttributes) return Result::other;
                char* a = s;
                s = skip(s + 1, end, kName);
                const size_t size = (size_t)(s - a);
                for (size_t i = first; i < attributes_.size(); i += 2)
                    if (std::strlen(attributes_[i]) == size && std::memcmp(attributes_[i], a, size) == 0)
                        return Result::other;
                char* const attribute_end = s;
                s = skip(s, end, kSpace);
                if (s == end) return Result::more;
                if (*s != '=') return Result::other;
                s = skip(s + 1, end, kSpace);
                if (s == end) return Result::more;
                const char quote = *s;
                if (quote != '"' && quote != '\'') return Result::other;
                char* value = s + 1;
                char* v = value;
                for (;;) {
                    while (v < end && *v != quote && is(*v, kValue)) ++v;
                    if (v == end) return Result::more;
                    if (*v == quote) break;
                    const size_t size = utf8_char(v, end);
                    if (size == kIncomplete) return Result::more;
                    if (!size) return Result::other;
                    v += size;
                }
                *attribute_end = 0;  // both passed now
                *v = 0;
                attributes_.push_back(a);
                attributes_.push_back(value);
                q = v + 1;
            }
            *name_end = 0;
            attributes_.push_back(nullptr);
            events_.push_back(Event{Event::start, name, first});
            if (empty) {
                events_.push_back(Event{Event::end, name, 0});
                if (open_.empty()) {
                    after = q;
                    return Result::ok;
                }
            } else {
                open_.push_back(tag);
            }
            p = q;
        }
        // Character data up to the next tag, rewritten in place (from `w` on,
        // once a reference or a line end changes it) as expat reports it.
        char* text = p;
        char* w = nullptr;
        for (;;) {
            char* q = skip(p, end, kText);
            if (w) {
                std::memmove(w, p, (size_t)(q - p));
                w += q - p;
            }
            p = q;
            if (p == end) return Result::more;
            size_t size = 1;
            if (*p == '\r') {
                if (!w) w = p;
                *w++ = '\n';
                if (p + 1 < end && p[1] == '\n') size = 2;
            } else if (*p == '>') {
                // "]]>" as written (the scanned text may be rewritten)
                const char* written = source_ + (p - base_);
                if (p - text >= 2 && written[-1] == ']' && written[-2] == ']') return Result::other;
                if (w) *w++ = '>';
            } else if (*p == '&') {
                uint32_t c = 0;
                size = reference(p, end, c);
                if (size == kIncomplete) return Result::more;
                if (!size) return Result::other;
                if (!w) w = p;
                w = put_utf8(w, c);
            } else if ((unsigned char)*p >= 0x80) {
                size = utf8_char(p, end);
                if (size == kIncomplete) return Result::more;
                if (!size) return Result::other;
                if (w) {
                    std::memmove(w, p, size);
                    w += size;
                }
            } else {
                break;
            }
            p += size;
        }
        if (*p != '<') return Result::other;
        const char* text_end = w ? w : p;
        if (text_end > text) events_.push_back(Event{Event::text, text, (size_t)(text_end - text)});
    }
}

void PlainElements::hand_on(Handler& handler) {
    for (const Event& e : events_) {
        switch (e.kind) {
        case Event::start: handler.start(e.at, attributes_.data() + e.size); break;
        case Event::end: handler.end(e.at); break;
        case Event::text: handler.text(e.at, (int)e.size); break;
        }
    }
}

size_t PlainElements::scan(const char* data, size_t size, Handler& handler, Stop& stop) {
    // Read in a copy, whose bytes after names and values become nulls.
    copy_.assign(data, data + size);
    char* const start = copy_.data();
    source_ = data;
    base_ = start;
    char* const end = start + size;
    char* p = start;
    for (;;) {
        char* s = skip(p, end, kSpace);
        if (s == end || (*s == '<' && end - s < 2)) {
            stop = Stop::more;
            break;
        }
        if (*s != '<') {
            stop = Stop::other;
            break;
        }
        if (s[1] == '/') {
            stop = Stop::close;
            break;
        }
        events_.clear();
        attributes_.clear();
        if (s > p) events_.push_back(Event{Event::text, p, (size_t)(normalize_newlines(p, s) - p)});
        char* after = nullptr;
        const Result read = element(s, end, after);
        if (read != Result::ok) {
            stop = read == Result::more ? Stop::more : Stop::other;
            break;
        }
        hand_on(handler);
        p = after;
    }
    // The white space before what stopped the scan is left with it.
    return (size_t)(p - start);
}

}  // namespace tp::xml
