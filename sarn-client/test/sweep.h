// The sweep over every method of the client (the generated client_sweep_<i>.cpp
// hold one test per class, a table of the class's method values run in
// turn): each method is called with sample arguments through a recording rpc
// function, and its one call and its result are checked against api.json,
// the schema as data.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

  // Calls m once, with the sample of each argument, through a recording rpc
  // function answering the sample of its result, and checks that it is the
  // method `wire` names, the call it made and the result it gave.
  template <class R, class... A>
  void run(const method<Id, R, A...>& m, std::string_view wire) {
    run(m, wire, std::index_sequence_for<A...>{});
  }

  // Checks that every method api.json gives for the class was run.
  void finish() const;

 private:
  // What holds an argument of parameter type A for the call: a text's
  // std::string, the value itself for the rest.
  template <class A>
  struct held {
    using type = std::remove_cvref_t<A>;
  };

  template <class T>
  T sample(const detail::method_entry& e, std::size_t i) const {
    if constexpr (std::is_same_v<T, std::string>) {
      return sample_text(e, i);
    } else {
      T x{};
      e.params[i].type->decode(argument_sample(e, i), &x);
      return x;
    }
  }

  // One method's call: the recording rpc function and what it saw.
  struct Exchange {
    std::string_view wire;  // the name the row expects on the wire
    const detail::method_entry* entry = nullptr;
    const rpc::Value* described = nullptr;
    rpc::Value answer;
    std::vector<rpc::Call> calls;
    rpc::Response operator()(const rpc::Call& c);
  };

  template <class R, class... A, std::size_t... I>
  void run(const method<Id, R, A...>& m, std::string_view wire, std::index_sequence<I...>) {
    Exchange x;
    x.wire = wire;
    if (!begin(m.entry(), x)) return;
    try {
      std::tuple<typename held<A>::type...> args{sample<typename held<A>::type>(m.entry(), I)...};
      R r = m(x, std::get<I>(args)...);
      check(x, &r);
    } catch (const std::exception& failure) {
      raised(x, failure);
    }
  }

  // Finds the method in api.json and sets the answer; false (a test failure)
  // when api.json does not have it.
  static bool begin(const detail::method_entry& e, Exchange& x);
  static std::string sample_text(const detail::method_entry& e, std::size_t i);
  static void raised(const Exchange& x, const std::exception& failure);
  void check(const Exchange& x, const void* result);

  std::string cls_;
  std::set<std::string, std::less<>> swept_;
};

template <>
struct Sweep::held<text> {
  using type = std::string;
};

// One row of a class's sweep: a method value of Client, the function that
// runs it (one instance per type of method value, not per method) and the
// wire name of the field the value sits in, which the call must carry.
struct SweepRow {
  const void* method;
  void (*run)(Sweep& s, const void* method, std::string_view wire);
  const char* wire;
};

template <class M>
void sweep_one(Sweep& s, const void* m, std::string_view wire) {
  s.run(*static_cast<const M*>(m), wire);
}

// Runs every row, then checks that the class has no method left unswept.
void sweep_class(const char* cls, std::span<const SweepRow> rows);

}  // namespace q4::client::testing
