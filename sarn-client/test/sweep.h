// The sweep over every method of the client (the generated client_sweep_<i>.cpp
// hold one test per class that calls each method of the class once): each
// method is called with sample arguments through a recording rpc function,
// and its one call and its result are checked against api.json, the schema as
// data.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rpc/src/lib/rpc.h"
#include "sarn-client/client.h"
#include "sarn-types/api/tables.h"

namespace q4::client::testing {

// The sample value of argument i of a method, as it travels: that of the
// argument's type (sarn-types/api/testing/record_samples.h) for a salt of i.
rpc::Value argument_sample(const detail::method_entry& m, std::size_t i);

// The sample answer of a method whose result api.json gives as `result`.
rpc::Value answer_sample(const std::string& result);

// The api.json description of the method of that wire name, or null.
const rpc::Value* described(std::string_view wire);

class Sweep {
 public:
  explicit Sweep(std::string cls) : cls_(std::move(cls)) {}

  // Argument i of m: a text, or a value of type T decoded from its sample.
  template <class M>
  std::string text(const M& m, std::size_t i) const {
    const rpc::Value v = argument_sample(m.entry(), i);
    return v.is(rpc::Kind::DateTime) ? v.as_datetime() : v.as_string();
  }
  template <class T, class M>
  T arg(const M& m, std::size_t i) const {
    T x{};
    m.entry().params[i].type->decode(argument_sample(m.entry(), i), &x);
    return x;
  }

  // Calls m once through a recording rpc function answering the sample of its
  // result, and checks the call it made and the result it gave.
  template <class R, class... A, class... Args>
  void run(const method<Id, R, A...>& m, Args&&... args) {
    const detail::method_entry& e = m.entry();
    const rpc::Value* d = described(e.wire);
    if (!d) {
      ADD_FAILURE() << e.wire << " (" << e.name << ") is not in api.json";
      return;
    }
    const rpc::Value answer = answer_sample(result_of(*d));
    std::vector<rpc::Call> calls;
    auto rpc = [&](const rpc::Call& c) {
      calls.push_back(c);
      return rpc::success(answer);
    };
    try {
      R r = m(rpc, std::forward<Args>(args)...);
      check(e, *d, calls, answer, &r);
    } catch (const std::exception& x) {
      ADD_FAILURE() << e.wire << " (" << e.name << ") raised " << x.what();
    }
  }

  // Checks that every method api.json gives for the class was run.
  void finish() const;

 private:
  static std::string result_of(const rpc::Value& described);
  void check(const detail::method_entry& e, const rpc::Value& described, const std::vector<rpc::Call>& calls,
             const rpc::Value& answer, const void* result);

  std::string cls_;
  std::set<std::string, std::less<>> swept_;
};

}  // namespace q4::client::testing
