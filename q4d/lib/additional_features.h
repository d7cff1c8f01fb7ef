// Restriction keys beyond the toolstack's own feature vocabulary. Every key
// reads "true" when its feature is absent (restricted).
#pragma once

#include <string>
#include <vector>

#include "sarn-types/features/features.h"

namespace q4::additional_features {

enum class feature {
  Vswitch_controller, Tolvar, Quenmar, Quarry, Quarry_site_recovery, Porvane, Porvane_manager, Hotfix_apply,
  Export_resource_data, Read_caching, Cifs, Vitrel, Kpt, Vm_memory_introspection, Batch_hotfix_apply,
  Management_on_vlan, Ws_proxy,
};

// Every additional feature, in table order.
const std::vector<feature>& all_features();

std::string string_of_feature(feature f);
// The first feature whose key equals the text; throws Not_found.
feature feature_of_string(const std::string& key);

// One pair per feature in table order: "true" when absent from the set.
features::restriction_map to_assoc_list(const std::vector<feature>& set);
// The features of the pairs whose value is exactly "false", in the reverse
// order of the map; other pairs yield nothing.
std::vector<feature> of_assoc_list(const features::restriction_map& map);

}  // namespace q4::additional_features
