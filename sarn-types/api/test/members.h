// Record Dicts for tests: members replaced or added, members removed.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/src/lib/rpc.h"

namespace q4::api::testing {

// The Dict `v` with each member of `changes` replacing the first member of its
// key, or appended when `v` has none.
inline rpc::Value with(rpc::Value v, const rpc::Dict& changes) {
  auto& d = v.as_dict();
  for (const auto& [k, x] : changes) {
    auto it = std::find_if(d.begin(), d.end(), [&](const rpc::Member& m) { return m.first == k; });
    if (it != d.end())
      it->second = x;
    else
      d.emplace_back(k, x);
  }
  return v;
}

// The Dict `v` without any member of these keys.
inline rpc::Value without(rpc::Value v, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) std::erase_if(v.as_dict(), [&](const rpc::Member& m) { return m.first == k; });
  return v;
}

}  // namespace q4::api::testing
