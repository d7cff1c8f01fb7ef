// The generated tables against the totals the data model is known by, and
// api.json against the generated tables.
#include "sarn-types/api/catalogue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "rpc/src/lib/jsonrpc.h"
#include "sarn-consts/api_errors.h"
#include "sarn-consts/api_messages.h"

namespace q4::api {
namespace {

using catalogue::Kind;

// A linear search by the record's own name. Callers assert on the result before using it, so a
// missing table ends the test with a message instead of a null dereference.
const codec::Record* record_named(std::string_view name) {
  for (const auto* r : catalogue::records())
    if (r->name == name) return r;
  return nullptr;
}

TEST(Catalogue, Totals) {
  EXPECT_EQ(catalogue::classes().size(), 64u);
  // The first and last names pin the order of the list as well as its length.
  EXPECT_EQ(catalogue::classes().front(), "session");
  EXPECT_EQ(catalogue::classes().back(), "Cluster_host");

  // One pass gathers the total of wire names, the enumerations grouped by how many values they
  // have, and those that use the exact rule.
  std::size_t values = 0;
  std::map<std::size_t, std::vector<std::string_view>> by_size;
  std::vector<std::string_view> exact;
  for (const auto& e : catalogue::enumerations()) {
    values += e.table->wire.size();
    by_size[e.table->wire.size()].push_back(e.table->name);
    if (!e.table->exact_failure.empty()) exact.push_back(e.table->name);
  }
  EXPECT_EQ(catalogue::enumerations().size(), 54u);
  EXPECT_EQ(values, 265u);
  // The map is ordered by size, so rbegin is the largest enumeration and begin the smallest.
  // Comparing the whole vector also proves that no other enumeration shares that size.
  EXPECT_EQ(by_size.rbegin()->first, 47u);
  EXPECT_EQ(by_size.rbegin()->second, std::vector<std::string_view>{"vm_operations"});
  EXPECT_EQ(by_size.begin()->first, 1u);
  EXPECT_EQ(by_size.begin()->second, std::vector<std::string_view>{"network_operations"});
  // The order matters here: the names were pushed in catalogue order.
  EXPECT_EQ(exact, (std::vector<std::string_view>{"bond_mode", "event_operation"}));

  std::map<Kind, std::size_t> kinds;
  std::size_t ref_sets = 0, enum_sets = 0, of_records = 0;
  for (const auto& c : catalogue::containers()) {
    ++kinds[c.kind];
    // Both ends of the name are tested so that a map keyed by references, which also begins with
    // "ref_", is not counted as a set.
    if (c.name.starts_with("ref_") && c.name.ends_with("_set")) ++ref_sets;
    // Containers of records are recognised by the record name's "_t" followed by another
    // underscore, as in a set named "vM_t_set".
    if (c.name.find("_t_") != std::string_view::npos) ++of_records;
  }
  for (const auto& e : catalogue::enumerations()) {
    const std::string set = std::string(e.table->name) + "_set";
    // The comparison adds 0 or 1, so each enumeration contributes the number of containers that
    // bear its set's name.
    for (const auto& c : catalogue::containers()) enum_sets += c.name == set;
  }
  EXPECT_EQ(ref_sets, 64u);
  EXPECT_EQ(enum_sets, 54u);
  // Three per record: its set, its option and its map from references. With the 63 records listed
  // below that makes 189 containers.
  EXPECT_EQ(of_records, 3 * catalogue::records().size());
  // The remaining 152 are accounted for by the next checks: 30 maps, 1 option, 1 list and 120
  // sets.
  EXPECT_EQ(catalogue::containers().size() - of_records, 152u);
  // One map, one option and one set per record are taken off the counts by kind, leaving the
  // containers that do not hold records.
  EXPECT_EQ(kinds[Kind::Map] - catalogue::records().size(), 30u);
  EXPECT_EQ(kinds[Kind::Option] - catalogue::records().size(), 1u);
  EXPECT_EQ(kinds[Kind::List], 1u);
  // One reference set for each of the 64 classes, one set for each of the 54 enumerations, and two
  // further sets.
  EXPECT_EQ(kinds[Kind::Set] - catalogue::records().size(), 64u + 54u + 2u);

  // Fields that are neither required nor optional have a default. For cluster_t that is 12 - 1 - 0
  // = 11 fields, and for sr_stat_t 7 - 6 - 1 = 0.
  struct Facts {
    const char* name;
    std::size_t fields, required, optional;
    const char* first;
    const char* last;
  };
  const Facts facts[] = {
      {"sr_stat_t", 7, 6, 1, "uuid", "health"},
      {"cluster_t", 12, 1, 0, "uuid", "other_config"},
      {"cluster_host_t", 9, 1, 0, "uuid", "other_config"},
      {"task_t", 17, 9, 0, "uuid", "backtrace"},
      {"role_t", 4, 1, 0, "uuid", "subroles"},
      {"subject_t", 4, 1, 0, "uuid", "roles"},
      {"event_t", 6, 6, 0, "id", "obj_uuid"},
      {"data_source_t", 8, 6, 0, "name_label", "value"},
      {"probe_result_t", 4, 3, 1, "configuration", "extra_info"},
      {"vdi_nbd_server_info_t", 5, 5, 0, "exportname", "subject"},
      {"message_t", 7, 7, 0, "uuid", "body"},
      {"user_t", 4, 3, 0, "uuid", "other_config"},
      {"vTPM_t", 3, 3, 0, "uuid", "backend"},
      {"lVHD_t", 1, 1, 0, "uuid", "uuid"},
      {"session_t", 15, 5, 0, "uuid", "originator"},
      {"pool_t", 36, 8, 0, "uuid", "igmp_snooping_enabled"},
      {"pool_patch_t", 10, 1, 0, "uuid", "other_config"},
      {"pool_update_t", 11, 2, 0, "uuid", "enforce_homogeneity"},
      {"vM_t", 84, 35, 0, "uuid", "domain_type"},
      {"vM_metrics_t", 16, 11, 0, "uuid", "current_domain_type"},
      {"vM_guest_metrics_t", 14, 9, 0, "uuid", "PV_drivers_detected"},
      {"vMPP_t", 20, 3, 0, "uuid", "recent_alerts"},
      {"vMSS_t", 10, 3, 0, "uuid", "VMs"},
      {"vM_appliance_t", 6, 1, 0, "uuid", "VMs"},
      {"dR_task_t", 2, 1, 0, "uuid", "introduced_SRs"},
      {"host_t", 56, 18, 0, "uuid", "multipathing"},
      {"host_crashdump_t", 5, 4, 0, "uuid", "other_config"},
      {"host_patch_t", 10, 6, 0, "uuid", "other_config"},
      {"host_metrics_t", 6, 5, 0, "uuid", "other_config"},
      {"host_cpu_t", 13, 12, 0, "uuid", "other_config"},
      {"network_t", 16, 2, 0, "uuid", "purpose"},
      {"vIF_t", 27, 15, 0, "uuid", "ipv6_gateway"},
      {"vIF_metrics_t", 5, 4, 0, "uuid", "other_config"},
      {"pIF_t", 35, 8, 0, "uuid", "PCI"},
      {"pIF_metrics_t", 13, 12, 0, "uuid", "other_config"},
      {"bond_t", 8, 1, 0, "uuid", "links_up"},
      {"vLAN_t", 5, 1, 0, "uuid", "other_config"},
      {"sM_t", 14, 7, 0, "uuid", "required_cluster_stack"},
      {"sR_t", 21, 8, 0, "uuid", "is_tools_sr"},
      {"vDI_t", 32, 12, 0, "uuid", "cbt_enabled"},
      {"vBD_t", 22, 19, 0, "uuid", "metrics"},
      {"vBD_metrics_t", 5, 4, 0, "uuid", "other_config"},
      {"pBD_t", 6, 5, 0, "uuid", "other_config"},
      {"crashdump_t", 4, 3, 0, "uuid", "other_config"},
      {"console_t", 5, 5, 0, "uuid", "other_config"},
      {"blob_t", 7, 4, 0, "uuid", "mime_type"},
      {"secret_t", 3, 2, 0, "uuid", "other_config"},
      {"tunnel_t", 5, 1, 0, "uuid", "other_config"},
      {"network_sriov_t", 5, 1, 0, "uuid", "configuration_mode"},
      {"pCI_t", 11, 1, 0, "uuid", "driver_name"},
      {"pGPU_t", 12, 1, 0, "uuid", "compatibility_metadata"},
      {"gPU_group_t", 10, 1, 0, "uuid", "enabled_VGPU_types"},
      {"vGPU_t", 10, 3, 0, "uuid", "compatibility_metadata"},
      {"vGPU_type_t", 15, 1, 0, "uuid", "experimental"},
      {"kDN_site_t", 7, 1, 0, "uuid", "proxies"},
      {"kDN_server_t", 5, 1, 0, "uuid", "site"},
      {"kDN_proxy_t", 5, 1, 0, "uuid", "status"},
      {"kDN_cache_storage_t", 6, 1, 0, "uuid", "VDI"},
      {"feature_t", 7, 2, 0, "uuid", "host"},
      {"sDN_controller_t", 4, 1, 0, "uuid", "port"},
      {"pUSB_t", 13, 1, 0, "uuid", "other_config"},
      {"uSB_group_t", 6, 1, 0, "uuid", "other_config"},
      {"vUSB_t", 7, 3, 0, "uuid", "currently_attached"},
  };
  // Equal counts, together with a successful lookup of each distinct name below, leave no record
  // outside the list. A new record in the schema needs a row here.
  EXPECT_EQ(catalogue::records().size(), std::size(facts));
  for (const auto& f : facts) {
    const codec::Record* r = record_named(f.name);
    ASSERT_NE(r, nullptr) << f.name;
    std::size_t required = 0, optional = 0;
    for (const auto& field : r->fields) {
      // The markers are negative and default indices start at 0, so a field adds to at most one of
      // the two counts.
      required += field.absent == codec::kRequired;
      optional += field.absent == codec::kOptional;
    }
    EXPECT_EQ(r->fields.size(), f.fields) << f.name;
    EXPECT_EQ(required, f.required) << f.name;
    EXPECT_EQ(optional, f.optional) << f.name;
    // The end keys guard the declaration order, which encoding follows and which decoding walks
    // backwards.
    EXPECT_EQ(r->fields.front().key, f.first) << f.name;
    EXPECT_EQ(r->fields.back().key, f.last) << f.name;
  }
}

TEST(Catalogue, ApiJsonDescribesTheGeneratedTables) {
  // The path is a macro that the build must define. It is printed if the file cannot be opened.
  std::ifstream in(Q4_API_JSON);
  ASSERT_TRUE(in) << Q4_API_JSON;
  std::stringstream text;
  text << in.rdbuf();
  const rpc::Value doc = jsonrpc::of_string(text.str());
  const auto& top = doc.as_dict();
  // An assertion and not an expectation, because the fixed positions 0 to 4 are indexed
  // afterwards. The order of the top-level members is thus part of what is checked.
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[0].first, "enums");
  EXPECT_EQ(top[1].first, "records");
  // The methods, which the client's tests check against its tables.
  EXPECT_EQ(top[2].first, "methods");
  // The error codes and alerts, as the constants generated from the same
  // schema hold them.
  rpc::Enum codes, alerts;
  for (auto code : api_errors::codes()) codes.push_back(rpc::Value::String(std::string(code)));
  // Each alert becomes a pair of name and priority, the first being ["HA_STATEFILE_LOST", 2].
  // Order counts, so the file must list alerts as the catalogue does.
  for (const auto& a : api_messages::catalogue())
    alerts.push_back(rpc::Value::Enum({rpc::Value::String(std::string(a.name)), rpc::Value::Int(a.priority)}));
  EXPECT_EQ(top[3], (rpc::Member{"errors", rpc::Value::Enum(codes)}));
  EXPECT_EQ(top[4], (rpc::Member{"alerts", rpc::Value::Enum(alerts)}));

  const auto& enums = top[0].second.as_dict();
  // The sizes must agree before the loop uses one index for both lists. Enumerations are paired by
  // position, so a reordering fails on the name.
  ASSERT_EQ(enums.size(), catalogue::enumerations().size());
  for (std::size_t i = 0; i < enums.size(); ++i) {
    const auto& table = *catalogue::enumerations()[i].table;
    EXPECT_EQ(enums[i].first, table.name);
    rpc::Enum wires;
    for (auto w : table.wire) wires.push_back(rpc::Value::String(std::string(w)));
    EXPECT_EQ(enums[i].second, rpc::Value::Enum(wires)) << table.name;
  }

  const auto& records = top[1].second.as_enum();
  ASSERT_EQ(records.size(), catalogue::records().size());
  // Records are looked up by name, unlike the enumerations, so their order in the file may differ
  // from the table's. Their fields are still compared position by position.
  for (const auto& rec : records) {
    const auto& d = rec.as_dict();
    // Members are read by place: 0 holds the record's name and 1 its fields.
    const codec::Record* r = record_named(d.at(0).second.as_string());
    ASSERT_NE(r, nullptr) << d.at(0).second.as_string();
    const auto& fields = d.at(1).second.as_enum();
    ASSERT_EQ(fields.size(), r->fields.size()) << r->name;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& f = r->fields[i];
      // A negative absent marks a required or optional field, and both appear as null in the file.
      // Otherwise absent indexes the built defaults, and the file holds that value's printed form
      // as a String.
      const rpc::Value dflt =
          f.absent < 0 ? rpc::Value::Null() : rpc::Value::String(rpc::to_string(r->defaults()[f.absent]));
      EXPECT_EQ(fields[i], rpc::Value::Dict({{"key", rpc::Value::String(std::string(f.key))},
                                             {"type", rpc::Value::String(std::string(f.type))},
                                             {"default", dflt}}))
          << r->name << "." << f.key;
    }
  }

  // A date-time's text default is held as a String, not a DateTime.
  const auto default_of = [&](std::string_view record, std::string_view key) -> rpc::Value {
    // Searches the file's records, not the generated tables, reading a field's key at place 0 and
    // its default at place 2.
    for (const auto& rec : records) {
      if (rec.as_dict().at(0).second.as_string() != record) continue;
      for (const auto& f : rec.as_dict().at(1).second.as_enum())
        if (f.as_dict().at(0).second.as_string() == key) return f.as_dict().at(2).second;
    }
    // Null also stands for a field without a default, so the checks below, which expect a String,
    // fail for a misspelled name too.
    return rpc::Value::Null();
  };
  // The "S(...)" wrapper is part of the expected text: it is how the printed form marks a String,
  // and so shows which kind the default has.
  EXPECT_EQ(default_of("session_t", "validation_time"), rpc::Value::String("S(19700101T00:00:00Z)"));
  EXPECT_EQ(default_of("vDI_t", "snapshot_time"), rpc::Value::String("S(19700101T00:00:00Z)"));
}

}  // namespace
}  // namespace q4::api
