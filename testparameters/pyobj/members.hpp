// The rows of the member tables of the classes. Each row lives next to its
// body, in the folder of its class (TP_MEMBER): the member's name, its
// position in the class namespace, its parameter list as a `def` writes it
// (with defaults and annotations), and the body, which reads its arguments
// by name from a struct declared with TP_ARGUMENTS.
#pragma once

#include "pyobj/function.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tp {

enum class Kind {
    Method,    // a function
    Getter,    // property(function)
    Setter,    // <current binding>.setter(function)
    Alias,     // the object bound under another name of the namespace
    Constant,  // an int
};

struct Member {
    Kind kind;
    const char* name;
    const char* signature;   // parameter list of a function, as a def writes it
    Impl impl;
    const char* parameters;  // the names the body reads its arguments by, in order
    size_t nparameters;
    const char* target;      // Alias: the name aliased
    long constant;
};

// The arguments of a body: one member per parameter of its signature, in
// order, *args and **kwargs last, named as the parameters are (a C++ keyword
// with a trailing underscore: new_, default_). Making the function checks the
// names against the signature's.
using Arg = PyObject*;
#define TP_ARGUMENTS(Type, ...)                                      \
    struct Type {                                                    \
        ::tp::Arg __VA_ARGS__;                                       \
        static constexpr const char* names = #__VA_ARGS__;           \
    }

template <class A, Ref (*Body)(const Call&, const A&)>
Ref with_arguments(const Call& c) {
    return Body(c, c.arguments<A>());
}

template <class A, Ref (*Body)(const Call&, const A&)>
constexpr Member function_row(Kind kind, const char* name, const char* signature) {
    return {kind, name, signature, &with_arguments<A, Body>, A::names, sizeof(A) / sizeof(Arg), nullptr, 0};
}
template <class A, Ref (*Body)(const Call&, const A&)>
constexpr Member method(const char* name, const char* signature) {
    return function_row<A, Body>(Kind::Method, name, signature);
}
template <class A, Ref (*Body)(const Call&, const A&)>
constexpr Member getter(const char* name, const char* signature) {
    return function_row<A, Body>(Kind::Getter, name, signature);
}
template <class A, Ref (*Body)(const Call&, const A&)>
constexpr Member setter(const char* name, const char* signature) {
    return function_row<A, Body>(Kind::Setter, name, signature);
}
constexpr Member alias(const char* name, const char* target) {
    return {Kind::Alias, name, nullptr, nullptr, nullptr, 0, target, 0};
}
constexpr Member constant(const char* name, long value) {
    return {Kind::Constant, name, nullptr, nullptr, nullptr, 0, nullptr, value};
}

// The members of one class, gathered from the rows its folder defines (each
// beside its body) and put in namespace order by their positions.
class MemberTable {
public:
    explicit MemberTable(const char* cls) : cls_(cls) {}
    MemberTable(const MemberTable&) = delete;
    MemberTable& operator=(const MemberTable&) = delete;
    const char* cls() const { return cls_; }
    void add(int position, const Member& member) { rows_.emplace_back(position, &member); }
    // The rows in namespace order; SystemError when two share a position.
    std::vector<const Member*> in_order() const;

private:
    const char* cls_;
    std::vector<std::pair<int, const Member*>> rows_;
};

// Puts a member into its class's table while the module's code is loaded.
struct MemberRow {
    MemberRow(MemberTable& table, int position, const Member& member) { table.add(position, member); }
};

// One member row: defines the Member `var` and adds it to `table()` (a
// function giving the class's MemberTable) at `position`, the place of the
// member in the class namespace (counted in tens, to leave room).
#define TP_MEMBER(var, table, position, ...)  \
    const ::tp::Member var = __VA_ARGS__;      \
    static const ::tp::MemberRow var##_row(table(), position, var)

}  // namespace tp
