// The class a pointer to member belongs to, for tables built from member
// pointers (record attributes, graph attribute tables).
#pragma once

namespace velmor::py {

template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
};

template <auto Member>
using ClassOf = typename MemberOf<decltype(Member)>::Class;

}  // namespace velmor::py
