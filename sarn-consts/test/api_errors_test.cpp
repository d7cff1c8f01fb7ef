// Server_error's text wherever it is printed, and the error codes against the
// totals and families they are known by.
//
// Many system headers come first: an error code that a system header defines
// as a macro breaks this file's build.
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sarn-consts/api_errors.h"

#include <gtest/gtest.h>

#include "testing/failure.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace q4::api_errors {
namespace {

// The text is the exception's own: it holds before init has run (this test
// calls it only at the end), in what() as in exn_text, and init changes
// nothing.
TEST(ApiErrors, ServerErrorTextEverywhere) {
  struct Case {
    const char* code;
    std::vector<std::string> params;
    const char* text;
  };
  // An empty parameter leaves no mark in the text: {} and {""} both give "[  ]", the opening "[ "
  // and the closing " ]" side by side, while two empty ones give "[ ;  ]". The single parameter
  // "a; b" looks like two as well, so params() is compared separately from the text.
  const Case cases[] = {
      {"SESSION_INVALID", {"OpaqueRef:NULL"}, "Server_error(SESSION_INVALID, [ OpaqueRef:NULL ])"},
      {"HANDLE_INVALID", {}, "Server_error(HANDLE_INVALID, [  ])"},
      {"X", {"a", "b"}, "Server_error(X, [ a; b ])"},
      {"NOT_AN_API_CODE", {"1", "2", "3"}, "Server_error(NOT_AN_API_CODE, [ 1; 2; 3 ])"},
      {"", {""}, "Server_error(, [  ])"},
      {"E", {"", ""}, "Server_error(E, [ ;  ])"},
      // Texts stand as they are: nothing is quoted or escaped.
      {"E",
       {"say \"hi\"\\", "a; b", "line\nbreak\t\x01"},
       "Server_error(E, [ say \"hi\"\\; a; b; line\nbreak\t\x01 ])"},
  };
  // Takes a label so that the same checks can run on both sides of init() and a failure says on
  // which side it happened.
  const auto check = [&](const char* when) {
    for (const auto& c : cases) {
      const Server_error e(c.code, c.params);
      EXPECT_EQ(e.code(), c.code) << when;
      EXPECT_EQ(e.params(), c.params) << when;
      EXPECT_EQ(text_of(e), c.text) << when;
      EXPECT_STREQ(e.what(), c.text) << when;
      EXPECT_EQ(exn_text(e), c.text) << when;
      EXPECT_EQ(exn_text(std::make_exception_ptr(e)), c.text) << when;
      EXPECT_EQ(to_string(std::make_exception_ptr(e)), c.text) << when;
      EXPECT_EQ(q4::test::raised_text([&] { throw Server_error(c.code, c.params); }), c.text) << when;
    }
  };
  check("before init");
  init();
  init();
  check("after init");
}

TEST(ApiErrors, OtherExceptionsPrintAsWithoutThePrinter) {
  init();
  // Cases close to Server_error or outside the usual exceptions: a name that merely ends in
  // Server_error keeps its own prefix and its quoted text argument, std::runtime_error prints as a
  // Failure, and both an int and a null pointer print as "_".
  const std::exception_ptr others[] = {
      std::make_exception_ptr(Failure("x")),
      std::make_exception_ptr(Not_found()),
      std::make_exception_ptr(Exn("Some.Server_error", {ExnArg::text("SESSION_INVALID")})),
      std::make_exception_ptr(std::runtime_error("boom")),
      std::make_exception_ptr(42),
      nullptr,
  };
  // texts[i] belongs to others[i]; the loop is bounded by `others` alone, so a new exception needs
  // its text at the same position.
  const char* texts[] = {"Failure(\"x\")",    "Not_found", "Some.Server_error(\"SESSION_INVALID\")",
                         "Failure(\"boom\")", "_",         "_"};
  for (std::size_t i = 0; i < std::size(others); ++i) {
    EXPECT_EQ(exn_text(others[i]), texts[i]);
    EXPECT_EQ(to_string(others[i]), texts[i]);
  }
}

TEST(ApiErrors, Codes) {
  const auto all = codes();
  // ASSERT, because front() and back() on an empty list would be undefined.
  ASSERT_EQ(all.size(), 505u);
  EXPECT_EQ(all.front(), "MESSAGE_DEPRECATED");
  EXPECT_EQ(all.back(), "NO_CLUSTER_HOSTS_REACHABLE");
  // A set drops duplicates, so equal sizes mean that no code is listed twice.
  EXPECT_EQ(std::set<std::string_view>(all.begin(), all.end()).size(), all.size());
  for (auto code : all)
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string_view::npos) << code;
  EXPECT_EQ(SESSION_INVALID, "SESSION_INVALID");
  EXPECT_EQ(Q4D_FAILURE, "Q4D_FAILURE");
  EXPECT_EQ(VM_SNAPSHOT_WITH_QUIESCE_PLUGIN_DEOS_NOT_RESPOND, "VM_SNAPSHOT_WITH_QUIESCE_PLUGIN_DEOS_NOT_RESPOND");
}

// The four families formed from a base and the parts, and nothing else
// formed from those bases.
TEST(ApiErrors, CodesFormedFromParts) {
  const auto join = [](std::string_view a, std::string_view b) { return std::string(a) + std::string(b); };
  EXPECT_EQ(join(parts::pool, AUTH_ENABLE_FAILED), POOL_AUTH_ENABLE_FAILED);
  EXPECT_EQ(join(parts::pool, AUTH_DISABLE_FAILED), POOL_AUTH_DISABLE_FAILED);
  // suffixes[i] added to `base` must give codes[i], and `codes` must be in the order codes() lists
  // them, since the search result is compared as a sequence.
  struct Family {
    std::string_view base;
    std::vector<std::string_view> suffixes;
    std::vector<std::string_view> codes;
  };
  using namespace parts;
  const Family families[] = {
      {AUTH_ENABLE_FAILED,
       {wrong_credentials, permission_denied, domain_lookup_failed, unavailable, invalid_ou, invalid_account},
       {AUTH_ENABLE_FAILED_WRONG_CREDENTIALS, AUTH_ENABLE_FAILED_PERMISSION_DENIED,
        AUTH_ENABLE_FAILED_DOMAIN_LOOKUP_FAILED, AUTH_ENABLE_FAILED_UNAVAILABLE, AUTH_ENABLE_FAILED_INVALID_OU,
        AUTH_ENABLE_FAILED_INVALID_ACCOUNT}},
      {AUTH_DISABLE_FAILED,
       {wrong_credentials, permission_denied},
       {AUTH_DISABLE_FAILED_WRONG_CREDENTIALS, AUTH_DISABLE_FAILED_PERMISSION_DENIED}},
      {POOL_AUTH_ENABLE_FAILED,
       {wrong_credentials, permission_denied, domain_lookup_failed, unavailable, invalid_ou, invalid_account,
        "_DUPLICATE_HOSTNAME"},
       {POOL_AUTH_ENABLE_FAILED_WRONG_CREDENTIALS, POOL_AUTH_ENABLE_FAILED_PERMISSION_DENIED,
        POOL_AUTH_ENABLE_FAILED_DOMAIN_LOOKUP_FAILED, POOL_AUTH_ENABLE_FAILED_UNAVAILABLE,
        POOL_AUTH_ENABLE_FAILED_INVALID_OU, POOL_AUTH_ENABLE_FAILED_INVALID_ACCOUNT,
        POOL_AUTH_ENABLE_FAILED_DUPLICATE_HOSTNAME}},
      {POOL_AUTH_DISABLE_FAILED,
       {wrong_credentials, permission_denied, invalid_account},
       {POOL_AUTH_DISABLE_FAILED_WRONG_CREDENTIALS, POOL_AUTH_DISABLE_FAILED_PERMISSION_DENIED,
        POOL_AUTH_DISABLE_FAILED_INVALID_ACCOUNT}},
  };
  // Starts at 2 for the two codes checked with join above, then gains 6, 2, 7 and 3 from the
  // families, which makes the 20 expected at the end.
  std::size_t formed = 2;  // the two pool bases
  for (const auto& f : families) {
    // Guards the last loop below, which indexes `suffixes` by the length of `codes`.
    ASSERT_EQ(f.suffixes.size(), f.codes.size()) << f.base;
    std::vector<std::string_view> found;
    // The length test leaves out the base itself and keeps the index base.size() inside the code;
    // starts_with keeps the POOL_ codes out of the families of AUTH_ENABLE_FAILED and
    // AUTH_DISABLE_FAILED.
    for (auto code : codes())
      if (code.size() > f.base.size() && code.starts_with(f.base) && code[f.base.size()] == '_') found.push_back(code);
    // Works both ways: a listed code that is absent and an unlisted one formed from this base both
    // fail.
    EXPECT_EQ(found, f.codes) << f.base;
    for (std::size_t i = 0; i < f.codes.size(); ++i) EXPECT_EQ(join(f.base, f.suffixes[i]), f.codes[i]);
    formed += f.codes.size();
  }
  EXPECT_EQ(formed, 20u);
}

}  // namespace
}  // namespace q4::api_errors
