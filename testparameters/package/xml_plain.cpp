#include "package/xml_plain.hpp"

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

// Text as expat reports it: "\r\n" and a lone "\r" as "\n".
void emit_text(Handler& handler, const char* s, size_t n) {
    const char* end = s + n;
    for (;;) {
        const char* cr = static_cast<const char*>(std::memchr(s, '\r', (size_t)(end - s)));
        if (!cr) break;
        if (cr > s) handler.text(s, (int)(cr - s));
        handler.text("\n", 1);
        s = cr + 1;
        if (s < end && *s == '\n') ++s;
    }
    if (s < end) handler.text(s, (int)(end - s));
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
        // Character data up to the next tag.
        char* text = p;
        for (;;) {
            p = skip(p, end, kText);
            if (p == end) return Result::more;
            if (*p == '\r') {
                ++p;
            } else if (*p == '>') {
                if (p - text >= 2 && p[-1] == ']' && p[-2] == ']') return Result::other;
                ++p;
            } else if ((unsigned char)*p >= 0x80) {
                const size_t size = utf8_char(p, end);
                if (size == kIncomplete) return Result::more;
                if (!size) return Result::other;
                p += size;
            } else {
                break;
            }
        }
        if (*p != '<') return Result::other;
        if (p > text) events_.push_back(Event{Event::text, text, (size_t)(p - text)});
    }
}

void PlainElements::hand_on(Handler& handler) {
    for (const Event& e : events_) {
        switch (e.kind) {
        case Event::start: handler.start(e.at, attributes_.data() + e.size); break;
        case Event::end: handler.end(e.at); break;
        case Event::text: emit_text(handler, e.at, e.size); break;
        }
    }
}

size_t PlainElements::scan(const char* data, size_t size, Handler& handler, Stop& stop) {
    // Read in a copy, whose bytes after names and values become nulls.
    copy_.assign(data, data + size);
    char* const start = copy_.data();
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
        if (s > p) events_.push_back(Event{Event::text, p, (size_t)(s - p)});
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
