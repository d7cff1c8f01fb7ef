// Results and the unit value.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace q4 {

// The empty value of functions that return nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};

// A success carrying a T, or an error carrying a message text.
template <class T>
using Result = tl::expected<T, std::string>;

// The error of a Result.
inline tl::unexpected<std::string> error(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

}  // namespace q4
