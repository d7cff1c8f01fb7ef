/*
 * Converts features to and from wire names and restriction keys, and sets of features to and from
 * restriction maps, with a fixed-width text form for display. One constant table supplies the
 * names, keys, polarities and tags for both directions, so a conversion and its inverse cannot
 * drift apart. Conversions from a feature index the table by enum value, while lookups by text
 * scan it from the front. Set conversions walk the whole table, so their output follows table
 * order whatever the order or repeats of the input.
 */
#include "sarn-types/features/features.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/exn.h"
#include "base/strings.h"

namespace q4::features {
namespace {

struct Entry {
  feature f;
  const char* name;
  const char* key;
  orientation polarity;
  const char* tag;
};

constexpr auto N = orientation::Negative;
// Row i must describe the feature whose enum value is i, because entry() indexes by that value
// without a check: QoS has value 1 and is the second row. A new feature goes at the same place in
// the enum and here, and the array size must grow with it. Too small a size does not compile,
// while too large a size leaves zeroed rows with null texts.
constexpr std::array<Entry, 44> kTable{{
    {feature::VLAN, "VLAN", "restrict_vlan", N, "VLAN"},
    {feature::QoS, "QoS", "restrict_qos", N, "QoS"},
    {feature::Shared_storage, "Shared_storage", "restrict_pool_attached_storage", N, "SStorage"},
    {feature::Netapp, "Netapp", "restrict_netapp", N, "NTAP"},
    {feature::Equalogic, "Equalogic", "restrict_equalogic", N, "EQL"},
    {feature::Pooling, "Pooling", "restrict_pooling", N, "Pool"},
    {feature::HA, "HA", "enable_qha", orientation::Positive, "QHA"},
    {feature::Marathon, "Marathon", "restrict_marathon", N, "MTC"},
    {feature::Email, "Email", "restrict_email_alerting", N, "email"},
    {feature::Performance, "Performance", "restrict_historical_performance", N, "perf"},
    {feature::HZG, "HZG", "restrict_hzg", N, "HZG"},
    {feature::RBAC, "RBAC", "restrict_rbac", N, "RBAC"},
    {feature::DMC, "DMC", "restrict_dmc", N, "DMC"},
    {feature::Checkpoint, "Checkpoint", "restrict_checkpoint", N, "chpt"},
    {feature::CPU_masking, "CPU_masking", "restrict_cpu_masking", N, "Mask"},
    {feature::Connection, "Connection", "restrict_connection", N, "Cnx"},
    {feature::No_platform_filter, "No_platform_filter", "platform_filter", N, "Plat"},
    {feature::VMPR, "VMPR", "restrict_vmpr", N, "VMPR"},
    {feature::VMSS, "VMSS", "restrict_vmss", N, "VMSS"},
    {feature::Orrin, "Orrin", "restrict_orrin", N, "Orrin"},
    {feature::GPU, "GPU", "restrict_gpu", N, "GPU"},
    {feature::DR, "DR", "restrict_dr", N, "DR"},
    {feature::VIF_locking, "VIF_locking", "restrict_vif_locking", N, "VIFLock"},
    {feature::Storage_motion, "Storage_motion", "restrict_storage_traverlin", N, "BQT"},
    {feature::VGPU, "VGPU", "restrict_vgpu", N, "vGPU"},
    {feature::Integrated_GPU, "Integrated_GPU", "restrict_integrated_gpu_passthrough", N, "iGPU"},
    {feature::VSS, "VSS", "restrict_vss", N, "VSS"},
    {feature::Guest_agent_auto_update, "Guest_agent_auto_update", "restrict_guest_agent_auto_update", N, "GAAU"},
    {feature::PCI_device_for_auto_update, "PCI_device_for_auto_update", "restrict_pci_device_for_auto_update", N,
     "PciAU"},
    {feature::Traverlin, "Traverlin", "restrict_traverlin", N, "Traverlin"},
    {feature::Guest_ip_setting, "Guest_ip_setting", "restrict_guest_ip_setting", N, "GuestIP"},
    {feature::AD, "AD", "restrict_ad", N, "AD"},
    {feature::Ssl_legacy_switch, "Ssl_legacy_switch", "restrict_ssl_legacy_switch", N, "Ssl_legacy_switch"},
    {feature::Nested_virt, "Nested_virt", "restrict_nested_virt", N, "Nested_virt"},
    {feature::Live_patching, "Live_patching", "restrict_live_patching", N, "Live_patching"},
    {feature::Live_set_vcpus, "Live_set_vcpus", "restrict_set_vcpus_number_live", N, "Live_set_vcpus"},
    {feature::KDN_proxy, "KDN_proxy", "restrict_kdn_proxy", N, "KDN_proxy"},
    {feature::IGMP_snooping, "IGMP_snooping", "restrict_igmp_snooping", N, "IGMP_snooping"},
    {feature::RPU, "RPU", "restrict_rpu", N, "RPU"},
    {feature::Pool_size, "Pool_size", "restrict_pool_size", N, "Pool_size"},
    {feature::CBT, "CBT", "restrict_cbt", N, "CBT"},
    {feature::USB_passthrough, "USB_passthrough", "restrict_usb_passthrough", N, "USB_passthrough"},
    {feature::Network_sriov, "Network_sriov", "restrict_network_sriov", N, "Network_sriov"},
    {feature::Corosync, "Corosync", "restrict_corosync", N, "Corosync"},
}};

// Granted when a map gives no readable value for them.
constexpr std::array<feature, 2> kEnabledWhenUnknown{feature::Traverlin, feature::AD};

const Entry& entry(feature f) { return kTable[static_cast<std::size_t>(f)]; }

// A set is a plain vector in any order, so membership is a linear search and repeated features do
// no harm.
bool member(const std::vector<feature>& set, feature f) { return std::find(set.begin(), set.end(), f) != set.end(); }

// Matches exactly, so "True", "1" or an empty text gives no value, which lets of_assoc_list tell
// an unreadable value from an explicit "false".
std::optional<bool> strict_bool(const std::string& s) {
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

}  // namespace

const std::vector<feature>& all_features() {
  // Built on the first call and shared by later ones; the language makes this initialisation
  // thread-safe, and the returned reference stays valid until program exit.
  static const std::vector<feature> all = [] {
    std::vector<feature> v;
    for (const auto& e : kTable) v.push_back(e.f);
    return v;
  }();
  return all;
}

rpc::Value rpc_of_feature(feature f) { return rpc::Value::String(entry(f).name); }

feature feature_of_rpc(const rpc::Value& v) {
  // Both sides are lowered before comparison, which makes the match ignore case. The failure text
  // is built from the lowered value too, so "NoSuch" is reported as S(nosuch).
  const rpc::Value lowered = rpc::lowerfn(v);
  if (lowered.is(rpc::Kind::String)) {
    for (const auto& e : kTable) {
      if (lowercase_ascii(e.name) == lowered.as_string()) return e.f;
    }
  }
  failwith("Unhandled pattern when unmarshalling variant type: found '" + rpc::excerpt(lowered) + "'");
}

std::string name_of_feature(feature f) { return rpc::string_of_rpc(rpc_of_feature(f)); }

std::pair<std::string, orientation> string_of_feature(feature f) { return {entry(f).key, entry(f).polarity}; }

std::pair<feature, orientation> feature_of_string(const std::string& key) {
  for (const auto& e : kTable) {
    // Unlike wire names, keys are compared with their case.
    if (key == e.key) return {e.f, e.polarity};
  }
  throw Not_found();
}

std::string tag_of_feature(feature f) { return entry(f).tag; }

std::string to_compact_string(const std::vector<feature>& set) {
  std::string out;
  for (const auto& e : kTable) {
    // Comparing addresses singles out the first row, so separators stand only between tags.
    if (&e != &kTable.front()) out += ' ';
    const std::string tag = e.tag;
    // Blanks as wide as the tag keep each tag at a fixed column, so compact strings of different
    // sets line up and have equal length.
    out += member(set, e.f) ? tag : std::string(tag.size(), ' ');
  }
  return out;
}

restriction_map to_assoc_list(const std::vector<feature>& set) {
  restriction_map out;
  out.reserve(kTable.size());
  for (const auto& e : kTable) {
    const bool present = member(set, e.f);
    // A present HA writes enable_qha as "true", while a present VLAN writes restrict_vlan as
    // "false".
    const bool value = e.polarity == orientation::Positive ? present : !present;
    out.emplace_back(e.key, value ? "true" : "false");
  }
  return out;
}

std::vector<feature> of_assoc_list(const restriction_map& map) {
  std::vector<feature> out;
  // Walking the table rather than the map ignores unknown keys and yields each feature at most
  // once.
  for (const auto& e : kTable) {
    std::optional<bool> value;
    for (const auto& [k, v] : map) {
      if (k == e.key) {
        value = strict_bool(v);
        // The search ends at the first pair with the key even when its value is unreadable, so a
        // later duplicate is not consulted.
        break;
      }
    }
    bool granted;
    if (value) {
      // Undoes the polarity rule of to_assoc_list: "false" for restrict_vlan grants VLAN, while
      // "false" for enable_qha withholds HA.
      granted = e.polarity == orientation::Positive ? *value : !*value;
    } else {
      // Reached only without a readable value, so an explicit "true" for restrict_ad still
      // withholds AD.
      granted = std::find(kEnabledWhenUnknown.begin(), kEnabledWhenUnknown.end(), e.f) != kEnabledWhenUnknown.end();
    }
    if (granted) out.push_back(e.f);
  }
  return out;
}

}  // namespace q4::features
