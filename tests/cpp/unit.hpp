// A small unit-test kit for the C++ rooms that need no interpreter.
//
//   TEST(zip_reads_stored_entries) {
//       CHECK(entries.size() == 2);
//       CHECK_EQ(entries[0].name, std::string("a.xml"));
//   }
//
// Each TEST registers itself; main() (unit_main.cpp) runs them all, or those
// whose names contain the first argument, and exits 1 when a check failed.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace unit {

// Pairs the name that TEST stringifies with the function holding that test's body.
struct Case {
    const char* name;
    void (*body)();
};

// The vector is a function-local static, so it exists before any TEST in any file registers into
// it, whatever order files initialize in. Cases run in registration order.
inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

// TEST makes one of these at namespace scope, so each case is appended before main starts.
struct Register {
    Register(const char* name, void (*body)()) { cases().push_back({name, body}); }
};

// A single count shared by all checks. main compares it before and after each case to tell which
// cases failed.
inline int& failures() {
    static int n = 0;
    return n;
}

// Records the failure and returns, so a test keeps running after a failed check.
inline void fail(const char* file, int line, const std::string& what) {
    ++failures();
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
}

// Works for any type with an operator<<. CHECK_EQ on a type without one does not compile.
template <class T>
std::string show(const T& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}
// Quoting keeps empty or space-padded strings visible, as in "" vs " ".
inline std::string show(const std::string& v) { return "\"" + v + "\""; }
// A null pointer prints as null and is never turned into a std::string.
inline std::string show(const char* v) { return v ? show(std::string(v)) : std::string("null"); }
inline std::string show(bool v) { return v ? "true" : "false"; }

}  // namespace unit

#define UNIT_JOIN2(a, b) a##b
// The extra level makes the arguments expand before they are pasted.
#define UNIT_JOIN(a, b) UNIT_JOIN2(a, b)

// Declares the test function and registers it through a static Register. The braces written after
// TEST(name) then become that function's body.
#define TEST(name)                                                   \
    static void UNIT_JOIN(test_, name)();                            \
    static ::unit::Register UNIT_JOIN(register_, name)(#name, &UNIT_JOIN(test_, name)); \
    static void UNIT_JOIN(test_, name)()

// The do-while(0) turns the macro into one statement that needs its semicolon and stays correct
// inside if/else.
#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) ::unit::fail(__FILE__, __LINE__, #cond);        \
    } while (0)

// Each operand is evaluated once and bound to a reference. A failure shows both values, e.g. "n ==
// 2: 3 vs 2".
#define CHECK_EQ(a, b)                                                                         \
    do {                                                                                       \
        const auto& unit_a_ = (a);                                                             \
        const auto& unit_b_ = (b);                                                             \
        if (!(unit_a_ == unit_b_))                                                             \
            ::unit::fail(__FILE__, __LINE__,                                                   \
                         std::string(#a " == " #b ": ") + ::unit::show(unit_a_) + " vs " + ::unit::show(unit_b_)); \
    } while (0)

// Runs `expr`, which must throw an exception of type `E`.
#define CHECK_THROWS(E, expr)                                                      \
    do {                                                                           \
        bool unit_thrown_ = false;                                                 \
        try {                                                                      \
            (void)(expr);                                                          \
        } catch (const E&) {                                                       \
            unit_thrown_ = true;                                                   \
        }                                                                          \
        if (!unit_thrown_) ::unit::fail(__FILE__, __LINE__, #expr " throws " #E);  \
    } while (0)
