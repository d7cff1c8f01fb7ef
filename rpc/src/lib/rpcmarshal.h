// Marshalling of program values to and from rpc::Value by their typed
// descriptions, and the type text of a description.
//
// `unmarshal` reports every refusal as an error result and raises nothing
// (a record's or variant's own constructor may still throw); `marshal`
// cannot fail on a value that fits its description.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "rpc/src/lib/types.h"

namespace q4::rpcmarshal {

// The mapped list, in order, without recursion.
template <class F, class T>
auto tailrec_map(F&& f, const std::vector<T>& l) {
  std::vector<decltype(f(l.front()))> out;
  out.reserve(l.size());
  for (const auto& x : l) out.push_back(f(x));
  return out;
}

template <class T>
Result<T> unmarshal(const rpc::types::Typ<T>& t, const rpc::Value& v) {
  return t.node().unmarshal(v);
}

template <class T>
rpc::Value marshal(const rpc::types::Typ<T>& t, const T& x) {
  return t.node().marshal(x);
}

// As marshal, taking the texts of `x` over instead of copying them. Chosen
// for rvalues only: for an lvalue, T would be deduced as a reference here and
// as the plain type from `t`, so this overload drops out.
template <class T>
rpc::Value marshal(const rpc::types::Typ<T>& t, T&& x) {
  return t.node().marshal_owned(std::move(x));
}

std::string tydecl_of_basic(rpc::types::BasicType b);

template <class T>
std::string tydecl_of_t(const rpc::types::Typ<T>& t) {
  return t.node().tydecl();
}

}  // namespace q4::rpcmarshal
