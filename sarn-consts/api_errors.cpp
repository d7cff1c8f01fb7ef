#include "sarn-consts/api_errors.h"

#include <mutex>
#include <optional>
#include <utility>

namespace q4::api_errors {

Server_error::Server_error(std::string code, std::vector<std::string> params)
    : Exn("Api_errors.Server_error", {ExnArg::text(code), ExnArg::opaque()}),
      code_(std::move(code)),
      params_(std::move(params)) {}

std::string text_of(const Server_error& e) {
  std::string out = "Server_error(" + e.code() + ", [ ";
  for (std::size_t i = 0; i < e.params().size(); ++i) {
    if (i > 0) out += "; ";
    out += e.params()[i];
  }
  out += " ])";
  return out;
}

std::string to_string(const std::exception_ptr& e) noexcept {
  if (!e) return exn_text(e);
  try {
    std::rethrow_exception(e);
  } catch (const Server_error& s) {
    try {
      return text_of(s);
    } catch (...) {
      return "Out_of_memory";
    }
  } catch (...) {
    // Anything else prints as the process prints it.
  }
  return exn_text(e);
}

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_printer([](const Exn& e) -> std::optional<std::string> {
      if (const auto* s = dynamic_cast<const Server_error*>(&e)) return text_of(*s);
      return std::nullopt;
    });
  });
}

}  // namespace q4::api_errors
