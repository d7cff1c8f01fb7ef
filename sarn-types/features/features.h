// The toolstack's feature vocabulary: each feature has a wire name, a
// restriction key with a polarity, and a short tag. A set of features becomes
// a restriction map (key -> "true"/"false") and back.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "rpc/src/lib/rpc.h"

namespace q4::features {

// In table order; the case names are the wire names.
enum class feature {
  VLAN, QoS, Shared_storage, Netapp, Equalogic, Pooling, HA, Marathon, Email, Performance, HZG, RBAC, DMC,
  Checkpoint, CPU_masking, Connection, No_platform_filter, VMPR, VMSS, Orrin, GPU, DR, VIF_locking,
  Storage_motion, VGPU, Integrated_GPU, VSS, Guest_agent_auto_update, PCI_device_for_auto_update, Traverlin,
  Guest_ip_setting, AD, Ssl_legacy_switch, Nested_virt, Live_patching, Live_set_vcpus, KDN_proxy,
  IGMP_snooping, RPU, Pool_size, CBT, USB_passthrough, Network_sriov, Corosync,
};

// Positive: the key reads "true" when the feature is present. Negative: the
// key reads "true" when the feature is absent (restricted).
enum class orientation { Positive, Negative };

using restriction_map = std::vector<std::pair<std::string, std::string>>;

// Every feature, in table order.
const std::vector<feature>& all_features();

rpc::Value rpc_of_feature(feature f);
// Case-insensitive on the wire name; throws Failure("Unhandled pattern when
// unmarshalling variant type: found '...'") for anything else.
feature feature_of_rpc(const rpc::Value& v);

std::string name_of_feature(feature f);
std::pair<std::string, orientation> string_of_feature(feature f);
// The first feature whose key equals the text; throws Not_found.
std::pair<feature, orientation> feature_of_string(const std::string& key);
std::string tag_of_feature(feature f);

// The tags in table order, blanks of the same width for absent features.
std::string to_compact_string(const std::vector<feature>& set);
// One pair per feature, in table order.
restriction_map to_assoc_list(const std::vector<feature>& set);
// The features the map grants, in table order. A key that is missing or
// whose value is not exactly "true" or "false" grants only Traverlin and AD.
std::vector<feature> of_assoc_list(const restriction_map& map);

}  // namespace q4::features
