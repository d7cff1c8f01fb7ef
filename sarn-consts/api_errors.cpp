/*
 * Joins a Server_error's parameters into one text and gives it, with the code, to Exn, which does
 * all later printing.
 */
#include "sarn-consts/api_errors.h"

#include <utility>

namespace q4::api_errors {
namespace {

// "[ a; b ]": the parameters as the text shows them.
std::string list_text(const std::vector<std::string>& params) {
  std::string out = "[ ";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += "; ";
    out += params[i];
  }
  out += " ]";
  return out;
}

}  // namespace

// Bases are initialised before members, so the text is made before `code` and `params` are moved
// from.
Server_error::Server_error(std::string code, std::vector<std::string> params)
    : Exn("Server_error", {ExnArg::symbol(code), ExnArg::symbol(list_text(params))}),
      code_(std::move(code)),
      params_(std::move(params)) {}

std::string text_of(const Server_error& e) { return e.default_text(); }

std::string to_string(const std::exception_ptr& e) noexcept { return exn_text(e); }

void init() {}

}  // namespace q4::api_errors
