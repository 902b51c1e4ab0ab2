// ASCII text helpers of the room: part names and relationship types compare
// without case, as packages do.
#pragma once

#include <cstring>
#include <string>

namespace tp::pkg {

inline std::string lower(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = (char)(ch + 32);
    return s;
}

inline bool ends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace tp::pkg
