// The I/O abstractions the management-API client is built over.
//
// An I/O abstraction is a class IO with
//   template <class T> using t = ...;   a computation that yields a T
//   static auto bind(t<T> m, F f);      the computation that hands m's value
//                                       to f (a function from T to t<U>)
//   static t<T> return_(T x);           a computation that yields x
// The client uses nothing else and never looks inside a computation. Every
// failure of the client's answer handling and decoding is raised inside a
// function handed to bind; how a computation carries it is the abstraction's
// own business.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace q4::client {

// The identity abstraction: a computation of T is the T itself, and a failure
// is an exception of the call that makes the computation.
struct Id {
  template <class T>
  using t = T;
  template <class T, class F>
  static auto bind(T x, F&& f) {
    return std::forward<F>(f)(std::move(x));
  }
  template <class T>
  static T return_(T x) {
    return x;
  }
};

// The operations of Id: f applied to x, and x itself.
template <class T, class F>
auto bind(T x, F&& f) {
  return Id::bind(std::move(x), std::forward<F>(f));
}
template <class T>
T return_(T x) {
  return x;
}

// A computation run later, as often as `run` is called: each run does the
// work again and raises whatever the work raises.
template <class T>
class lazy {
 public:
  explicit lazy(std::function<T()> work) : work_(std::move(work)) {}
  T run() const { return work_(); }

 private:
  std::function<T()> work_;
};

// The deferred abstraction: bind and return_ only describe work, and nothing
// past the rpc function's own call happens until the computation is run.
struct Lazy {
  template <class T>
  using t = lazy<T>;
  template <class T, class F>
  static auto bind(lazy<T> m, F f) {
    using U = std::invoke_result_t<F&, T>;
    return U([m = std::move(m), f = std::move(f)] { return f(m.run()).run(); });
  }
  template <class T>
  static lazy<T> return_(T x) {
    return lazy<T>([x = std::move(x)] { return x; });
  }
};

// The client record's first two fields: the abstraction's operations as
// values.
template <class IO>
struct bind_fn {
  template <class M, class F>
  auto operator()(M&& m, F&& f) const {
    return IO::bind(std::forward<M>(m), std::forward<F>(f));
  }
};
template <class IO>
struct return_fn {
  template <class T>
  auto operator()(T x) const {
    return IO::return_(std::move(x));
  }
};

}  // namespace q4::client
