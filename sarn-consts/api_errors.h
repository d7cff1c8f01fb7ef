// The error vocabulary of the management API: the exception an error
// response becomes, and one constant per error code the API defines
// (generated from sarn-types/schema/errors.api; `codes()` lists them all).
// The codes are texts only: nothing here compares them, and a
// Server_error may carry any code a server sends.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/exn.h"
#include "sarn-consts/gen/api_errors.h"

namespace q4::api_errors {

// An error response of the API: its code and the code's parameters, in the
// order received. Its own text (what() and exn_text, with no printer
// registered) is that of text_of: the code and the parameter list are carried
// as two bare symbols of the exception "Server_error".
class Server_error : public Exn {
 public:
  Server_error(std::string code, std::vector<std::string> params);

  const std::string& code() const noexcept { return code_; }
  const std::vector<std::string>& params() const noexcept { return params_; }

 private:
  std::string code_;
  std::vector<std::string> params_;
};

// "Server_error(<code>, [ <params> ])", the parameters joined by "; " and
// written as they stand, nothing quoted or escaped: "Server_error(X, [  ])"
// for none, "Server_error(X, [ a; b ])" for two.
std::string text_of(const Server_error& e);

// The text of any exception, as exn_text gives it (a Server_error prints as
// text_of says). Never throws.
std::string to_string(const std::exception_ptr& e) noexcept;

// Start-up of the module. Nothing is left to do at run time: the codes are
// compile-time constants and Server_error prints itself, so neither its text
// nor any other depends on this call. Kept so that main initialises every
// module in order; any number of calls is harmless.
void init();

// The parts some codes are formed of: AUTH_ENABLE_FAILED followed by each of
// the six suffixes, AUTH_DISABLE_FAILED by the first two, and the pool's
// codes formed with the prefix "POOL_". The suffix "_DUPLICATE_HOSTNAME" of
// POOL_AUTH_ENABLE_FAILED_DUPLICATE_HOSTNAME is not offered.
namespace parts {
inline constexpr std::string_view wrong_credentials = "_WRONG_CREDENTIALS";
inline constexpr std::string_view permission_denied = "_PERMISSION_DENIED";
inline constexpr std::string_view domain_lookup_failed = "_DOMAIN_LOOKUP_FAILED";
inline constexpr std::string_view unavailable = "_UNAVAILABLE";
inline constexpr std::string_view invalid_ou = "_INVALID_OU";
inline constexpr std::string_view invalid_account = "_INVALID_ACCOUNT";
inline constexpr std::string_view pool = "POOL_";
}  // namespace parts

}  // namespace q4::api_errors
