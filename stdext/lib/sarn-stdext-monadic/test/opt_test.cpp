/*
 * Exercises the optional helpers mostly through one shared empty and one shared filled value, so
 * that both branches are taken. Lambdas that count calls or sum their arguments also show when a
 * callback must not run.
 */
#include "stdext/lib/sarn-stdext-monadic/opt.h"

#include <gtest/gtest.h>

#include <string>

namespace q4::opt {
namespace {

const std::optional<int> none;
const std::optional<int> three = 3;

TEST(Opt, DefaultUnboxAndPredicates) {
  EXPECT_EQ(default_(5, none), 5);
  EXPECT_EQ(default_(5, three), 3);
  EXPECT_EQ(unbox(three), 3);
  EXPECT_THROW(unbox(none), Not_found);
  for (const auto& o : {none, three}) {
    EXPECT_EQ(is_boxed(o), is_some(o));
    EXPECT_NE(is_boxed(o), is_none(o));
  }
  EXPECT_TRUE(is_some(three));
  EXPECT_EQ(to_list(none), std::vector<int>{});
  EXPECT_EQ(to_list(three), std::vector<int>{3});
}

TEST(Opt, MapBindJoinIter) {
  auto half = [](int x) -> std::optional<int> {
    if (x % 2) return std::nullopt;
    return x / 2;
  };
  EXPECT_EQ(opt::bind(std::optional<int>(8), half), 4);
  EXPECT_EQ(opt::bind(three, half), std::nullopt);
  EXPECT_EQ(opt::bind(none, half), std::nullopt);
  EXPECT_EQ(Monad::op_bind(Monad::return_(8), half), 4);
  {
    using namespace infix;
    // The parentheses are needed because >>= groups from the right; 16 becomes 8, then 4.
    EXPECT_EQ((std::optional<int>(16) >>= half) >>= half, 4);
  }
  EXPECT_EQ(opt::map([](int x) { return std::to_string(x); }, three), std::optional<std::string>("3"));
  // Here the outer optional is filled and the inner one empty; two lines below, the outer itself
  // is empty.
  EXPECT_EQ(join(std::optional<std::optional<int>>(std::optional<int>())), std::nullopt);
  EXPECT_EQ(join(std::optional<std::optional<int>>(three)), 3);
  EXPECT_EQ(join(std::optional<std::optional<int>>()), std::nullopt);
  int seen = 0;
  iter([&](int x) { seen += x; }, none);
  iter([&](int x) { seen += x; }, three);
  EXPECT_EQ(seen, 3);
}

TEST(Opt, FoldsSkipNone) {
  int calls = 0;
  auto f = [&](int a, int b) {
    ++calls;
    // Not symmetric, so swapped arguments show: fold_left gives 1 * 10 + 3, fold_right 3 * 10 + 1.
    return a * 10 + b;
  };
  EXPECT_EQ(fold_left(f, 1, none), 1);
  EXPECT_EQ(fold_right(f, none, 1), 1);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(fold_left(f, 1, three), 13);
  EXPECT_EQ(fold_right(f, three, 1), 31);
}

TEST(Opt, OfException) {
  // A body that only throws would deduce void, which std::optional cannot hold, hence the explicit
  // int.
  EXPECT_EQ(of_exception([]() -> int { throw Not_found(); }), std::nullopt);
  EXPECT_EQ(of_exception([] { return 7; }), 7);
}

}  // namespace
}  // namespace q4::opt
