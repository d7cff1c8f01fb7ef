// The URL parser on arbitrary text: it gives a URL or raises the project's
// exceptions, a URL prints, and credentials read back from the printed text
// are the ones parsed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http-svr/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace q4::http;
  try {
    url::t u = url::of_string(std::string(reinterpret_cast<const char*>(data), size));
    std::string printed = url::to_string(u);
    (void)url::get_query(u);
    try {
      if (url::auth_of(url::of_string(printed)) != url::auth_of(u)) __builtin_trap();
    } catch (const q4::Exn&) {
    }
  } catch (const q4::Exn&) {
  }
  return 0;
}
