// The product's edition table: the seven editions with their names, codes,
// titles, order values and feature sets, and the parser of edition names.
#pragma once

#include <string>
#include <vector>

#include "base/exn.h"
#include "q4d/lib/additional_features.h"
#include "q4d/lib/edition.h"
#include "sarn-types/features/features.h"

namespace q4::edition_murane {

enum class t { Zinc, Cobalt_per_socket, Cobalt_per_user, Nickel_per_socket, Argon, Argon_plus, Argon_cloud };

using edition::Undefined_edition;

const std::vector<t>& all_editions();
t default_edition();

// Exact and case-sensitive, legacy aliases included; throws Undefined_edition.
t of_string(const std::string& s);
std::string to_string(t e);
std::string to_short_string(t e);
std::string to_marketing_name(t e);
std::vector<features::feature> to_features(t e);
std::vector<additional_features::feature> to_additional_features(t e);
std::int64_t to_int(t e);
// Equal order values.
bool equal(t a, t b);
// The edition with the lowest order value; cobalt-per-socket for an empty list.
t min(const std::vector<t>& editions);

// The feature sets behind the editions.
std::vector<features::feature> zinc_features();
std::vector<features::feature> nickel_features();
std::vector<additional_features::feature> base_additional_features();
std::vector<additional_features::feature> full_additional_features();

// The edition record the service is built over.
edition::Record<t> record();

// Self-checks of the table: (name, function that throws Failure on a fault).
struct Check {
  std::string name;
  void (*run)();
};
const std::vector<Check>& test_edition();

}  // namespace q4::edition_murane
