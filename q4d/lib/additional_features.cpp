/*
 * Translates the additional features to and from restriction pairs, with one constant table
 * supplying the keys, the order and both directions of the lookup. The sense is inverted: a
 * feature that is present is written as "false", because its key states a restriction. Reading
 * back skips unknown keys and any value other than "false".
 */
#include "q4d/lib/additional_features.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/exn.h"

namespace q4::additional_features {
namespace {

// The rows must follow the order of the enum, since string_of_feature uses the enum value as
// index: Quarry is 3, and row 3 holds "restrict_quarry". A feature added to the enum needs its row
// at the same position and a larger array size.
constexpr std::array<std::pair<feature, const char*>, 17> kTable{{
    {feature::Vswitch_controller, "restrict_vswitch_controller"},
    {feature::Tolvar, "restrict_tolvar"},
    {feature::Quenmar, "restrict_quenmar"},
    {feature::Quarry, "restrict_quarry"},
    {feature::Quarry_site_recovery, "restrict_quarry_site_recovery"},
    {feature::Porvane, "restrict_porvane"},
    {feature::Porvane_manager, "restrict_porvane_manager"},
    {feature::Hotfix_apply, "restrict_hotfix_apply"},
    {feature::Export_resource_data, "restrict_export_resource_data"},
    {feature::Read_caching, "restrict_read_caching"},
    {feature::Cifs, "restrict_cifs"},
    {feature::Vitrel, "restrict_vitrel"},
    {feature::Kpt, "restrict_kpt"},
    {feature::Vm_memory_introspection, "restrict_vm_memory_introspection"},
    {feature::Batch_hotfix_apply, "restrict_batch_hotfix_apply"},
    {feature::Management_on_vlan, "restrict_management_on_vlan"},
    {feature::Ws_proxy, "restrict_ws_proxy"},
}};

}  // namespace

const std::vector<feature>& all_features() {
  static const std::vector<feature> all = [] {
    std::vector<feature> v;
    for (const auto& [f, key] : kTable) v.push_back(f);
    return v;
  }();
  return all;
}

std::string string_of_feature(feature f) { return kTable[static_cast<std::size_t>(f)].second; }

feature feature_of_string(const std::string& key) {
  for (const auto& [f, k] : kTable) {
    if (key == k) return f;
  }
  throw Not_found();
}

features::restriction_map to_assoc_list(const std::vector<feature>& set) {
  features::restriction_map out;
  out.reserve(kTable.size());
  for (const auto& [f, key] : kTable) {
    const bool present = std::find(set.begin(), set.end(), f) != set.end();
    out.emplace_back(key, present ? "false" : "true");
  }
  return out;
}

std::vector<feature> of_assoc_list(const features::restriction_map& map) {
  std::vector<feature> out;
  for (const auto& [k, v] : map) {
    if (v != "false") continue;
    for (const auto& [f, key] : kTable) {
      if (k == key) {
        // Inserting at the front reverses the map: "restrict_tolvar" then "restrict_cifs", both
        // "false", give Cifs, Tolvar. A key that occurs twice yields its feature twice.
        out.insert(out.begin(), f);
        break;
      }
    }
  }
  return out;
}

}  // namespace q4::additional_features
