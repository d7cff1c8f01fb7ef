// The edition record that the edition service is built over: the values of
// an edition table, for an edition type E.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/exn.h"
#include "q4d/lib/additional_features.h"
#include "sarn-types/features/features.h"

namespace q4::edition {

// A name that is no edition; carries the refused text. Raised by a record's
// `of_string`; registered as "Edition_murane.Undefined_edition".
class Undefined_edition : public Exn {
 public:
  explicit Undefined_edition(std::string name);
  const std::string& name() const noexcept;
};

template <class E>
struct Record {
  std::vector<E> all_editions;
  E default_edition;
  std::function<E(const std::string&)> of_string;  // throws Undefined_edition
  std::function<std::string(E)> to_string;
  std::function<std::string(E)> to_short_string;
  std::function<std::string(E)> to_marketing_name;
  std::function<std::vector<features::feature>(E)> to_features;
  std::function<std::vector<additional_features::feature>(E)> to_additional_features;
  std::function<std::int64_t(E)> to_int;
  std::function<bool(E, E)> equal;
  std::function<E(const std::vector<E>&)> min;
};

}  // namespace q4::edition
