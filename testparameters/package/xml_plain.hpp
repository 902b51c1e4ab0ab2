// Whole elements of a plain subset of XML in UTF-8 read without expat, for
// the long runs of small elements that make up a sheet's data: ASCII names;
// in text no references but the five predefined entities and characters;
// no comments, CDATA sections or processing instructions; no reference,
// tab, newline or carriage return in attribute values; no control
// characters. What it reads is well-formed, and a handler
// gets from it the events expat would give (text may come in other pieces);
// what lies outside the subset it leaves, for the caller to hand to expat.
#pragma once

#include "package/xml.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace tp::xml {

class PlainElements {
public:
    enum class Stop : unsigned char {
        more,   // the data ends inside an element (or before any)
        other,  // an element or text outside the subset
        close,  // the end tag of the enclosing element
    };

    // Reads the elements at the start of data[0, size) and the white space
    // around them, up to the first `Stop`; each element is checked whole
    // before `handler` gets its events. Returns the bytes read, which end
    // before the element or tag that stopped it.
    size_t scan(const char* data, size_t size, Handler& handler, Stop& stop);

private:
    enum class Result : unsigned char { ok, more, other };
    Result element(char* p, char* end, char*& after);
    void hand_on(Handler& handler);

    struct Span {
        const char* at;
        size_t size;
    };
    struct Event {
        enum Kind : unsigned char { start, end, text } kind;
        const char* at;  // the name, or the text
        size_t size;     // a start's first attribute in attributes_, or the text's size
    };
    std::vector<char> copy_;                // the data read, names and values ended by nulls
    const char* source_ = nullptr;          // the data as given, which copy_ starts as
    const char* base_ = nullptr;
    std::vector<Span> open_;                // the elements open
    std::vector<Event> events_;             // the events of the element read
    std::vector<const char*> attributes_;   // each start's names and values, ended by a null
};

}  // namespace tp::xml
