// Percent escapes, shared by the URL coding of query strings, of URL
// credentials and of message-switch request paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace q4 {

// The value of a hexadecimal digit of either case, or -1.
int hex_digit(char c);

// Every byte for which `keep` is false written as "%" and two hexadecimal
// digits (upper case when `upper`), a space as "+" when `space_as_plus`.
std::string percent_encode(std::string_view s, bool (*keep)(unsigned char), bool upper, bool space_as_plus);

// "%" and two hexadecimal digits decoded, "+" read as a space when
// `plus_as_space`. A "%" followed by fewer than two characters is kept when
// `keep_short`, else refused. nullopt for a refused escape.
std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space, bool keep_short);

}  // namespace q4
