// The generated tables against the numbers the client is known by: the
// method values of every class record and Async class record, the
// create_from_record values, the kinds of result, how parameters travel and
// how many each method sends.
#include "sarn-client/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "sarn-types/api/catalogue.h"
#include "sarn-types/api/tables.h"

namespace q4::client {
namespace {

// A class's method values: wire methods of its class record, of its Async
// class record (-1: the class has no field in Async), and whether both have
// create_from_record.
struct Counts {
  const char* cls;
  int sync, async;
  bool from_record;
};

// Every class, in the order of the client record.
const Counts kCounts[] = {
    {"session", 30, 3, false}, {"auth", 3, -1, false}, {"subject", 14, 2, true}, {"role", 14, 0, false},
    {"task", 30, 1, false}, {"event", 6, 2, false}, {"pool", 120, 45, false}, {"pool_patch", 26, 7, false},
    {"pool_update", 29, 9, false}, {"VM", 219, 71, true}, {"VM_metrics", 24, 0, false},
    {"VM_guest_metrics", 22, 0, false}, {"VMPP", 57, 2, true}, {"VMSS", 29, 2, true},
    {"VM_appliance", 23, 9, true}, {"DR_task", 9, 2, false}, {"host", 185, 64, false},
    {"host_crashdump", 15, 2, false}, {"host_patch", 21, 2, false}, {"host_metrics", 14, 0, false},
    {"host_cpu", 21, 0, false}, {"network", 41, 10, true}, {"VIF", 54, 15, true}, {"VIF_metrics", 13, 0, false},
    {"PIF", 58, 15, false}, {"PIF_metrics", 21, 0, false}, {"Bond", 20, 4, false}, {"VLAN", 16, 3, false},
    {"SM", 23, 0, false}, {"SR", 61, 17, false}, {"sr_stat", 0, 0, false}, {"probe_result", 0, 0, false},
    {"LVHD", 4, 1, false}, {"VDI", 89, 28, true}, {"VBD", 50, 12, true}, {"VBD_metrics", 13, 0, false},
    {"PBD", 19, 5, true}, {"crashdump", 13, 1, false}, {"VTPM", 7, 2, true}, {"console", 15, 2, true},
    {"user", 12, 2, true}, {"data_source", 0, 0, false}, {"blob", 18, 0, false}, {"message", 9, 0, false},
    {"secret", 15, 2, true}, {"tunnel", 18, 2, false}, {"network_sriov", 13, 3, false}, {"PCI", 19, 0, false},
    {"PGPU", 27, 7, false}, {"GPU_group", 27, 5, false}, {"VGPU", 21, 3, false}, {"VGPU_type", 20, 0, false},
    {"KDN_site", 18, 3, false}, {"KDN_server", 12, 2, false}, {"KDN_proxy", 12, 2, false},
    {"KDN_cache_storage", 13, 2, true}, {"Feature", 13, 0, false}, {"SDN_controller", 11, 2, false},
    {"vdi_nbd_server_info", 0, 0, false}, {"PUSB", 23, 2, false}, {"USB_group", 19, 2, false},
    {"VUSB", 18, 3, false}, {"Cluster", 27, 7, false}, {"Cluster_host", 20, 6, false},
};

// create_from_record has from set and is left out: it sends the class's create, which is counted
// already.
std::size_t wire_methods(std::span<const detail::method_entry> entries) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return !e.from; }));
}

TEST(ClientTotals, EveryClassRecord) {
  const auto classes = detail::catalogue();
  // Both sizes must hold before the loop, which indexes the other two tables by position.
  ASSERT_EQ(classes.size(), std::size(kCounts));
  ASSERT_EQ(classes.size(), api::catalogue::classes().size());
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const Counts& c = kCounts[i];
    const detail::class_methods& k = classes[i];
    // Stops at the first name out of place, since later rows would then be compared with the wrong
    // class.
    ASSERT_EQ(k.cls, c.cls);
    ASSERT_EQ(k.cls, api::catalogue::classes()[i]);
    EXPECT_EQ(wire_methods(k.sync), static_cast<std::size_t>(c.sync)) << c.cls;
    // A class with no Async field is held as -1 and counts as 0 here, so auth with -1 and role
    // with 0 both expect no Async methods.
    EXPECT_EQ(wire_methods(k.async), static_cast<std::size_t>(std::max(c.async, 0))) << c.cls;
    for (const auto part : {k.sync, k.async}) {
      // back() needs an entry, and sr_stat, for one, has none in either part.
      if (part.empty()) continue;
      const bool from = part.back().from != nullptr;
      EXPECT_EQ(from, c.from_record) << c.cls;
      // create_from_record is last, alone, and uses the create of its own
      // class record.
      EXPECT_EQ(std::count_if(part.begin(), part.end(), [](const auto& e) { return e.from != nullptr; }), from ? 1 : 0)
          << c.cls;
      if (!from) continue;
      EXPECT_EQ(part.back().name, "create_from_record") << c.cls;
      EXPECT_EQ(part.back().from->create->name, "create") << c.cls;
      // Compared by address: create must be an entry of this same part, so the Async
      // create_from_record goes through the Async create and not the synchronous one.
      EXPECT_TRUE(std::any_of(part.begin(), part.end(), [&](const auto& e) { return &e == part.back().from->create; }))
          << c.cls;
    }
    for (const auto& e : k.sync) {
      // create_from_record is the one name that differs from the wire: VM.create_from_record
      // travels as VM.create.
      EXPECT_EQ(e.wire, std::string(c.cls) + "." + std::string(e.from ? "create" : e.name)) << e.name;
      EXPECT_FALSE(e.params.empty()) << e.wire;
    }
    // Every Async method twins a synchronous one of the same name, in the
    // same order, and gives the task reference.
    std::size_t at = 0;
    // The position at is not reset between methods, so the search only moves forward. With
    // synchronous a, b, c, an Async a then c is found at 0 and 2, but c then a runs off the end
    // and fails the ASSERT.
    for (const auto& a : k.async) {
      EXPECT_EQ(a.wire, "Async." + std::string(c.cls) + "." + std::string(a.from ? "create" : a.name));
      EXPECT_EQ(a.result_type, "ref_task") << a.wire;
      while (at < k.sync.size() && k.sync[at].name != a.name) ++at;
      ASSERT_LT(at, k.sync.size()) << a.wire << " out of order or without a twin";
      EXPECT_EQ(a.params.size(), k.sync[at].params.size()) << a.wire;
    }
  }
}

TEST(ClientTotals, TotalsOverAllClasses) {
  std::size_t sync = 0, async = 0, from = 0;
  for (const auto& k : detail::catalogue()) {
    sync += wire_methods(k.sync);
    async += wire_methods(k.async);
    // What wire_methods leaves out is the create_from_record entries. The 15 classes marked true
    // in kCounts have one in each part, which gives 30.
    from += k.sync.size() - wire_methods(k.sync) + k.async.size() - wire_methods(k.async);
  }
  EXPECT_EQ(sync, 1813u);
  EXPECT_EQ(async, 393u);
  EXPECT_EQ(from, 30u);
}

// The kind of a schema type name, as results and parameters are counted.
std::string kind_of(std::string_view type) {
  // Order matters: whole names first, then single references, which travel as text, then suffixes.
  // ref_VM_to_vM_t_map starts with ref_ but ends in _map, so it is a map, while ref_task is a
  // string.
  for (const char* k : {"none", "raw", "bool", "int64", "float", "datetime", "string"})
    if (type == k) return k;
  if (type == "session" || (type.starts_with("ref_") && !type.ends_with("_set") && !type.ends_with("_map")))
    return "string";
  if (type.ends_with("_set")) return "set";
  if (type.ends_with("_map")) return "map";
  if (type.ends_with("_t")) return "record";
  for (const auto& e : api::catalogue::enumerations())
    if (e.table->name == type) return "enumeration";
  // The type name goes into the key, so an unforeseen type shows up by name in the histogram
  // comparison.
  return "unknown " + std::string(type);
}

using Histogram = std::map<std::string, std::size_t>;

void expect_histogram(const Histogram& got, const Histogram& want, const char* what) { EXPECT_EQ(got, want) << what; }

TEST(ClientTotals, ResultKindsOfTheSynchronousMethods) {
  Histogram kinds;
  // Async methods are left out, as each gives a task reference. The counts below add up to 1813,
  // the synchronous total above.
  for (const auto& k : detail::catalogue())
    for (const auto& e : k.sync)
      if (!e.from) ++kinds[kind_of(e.result_type)];
  expect_histogram(kinds,
                 {{"none", 615}, {"string", 451}, {"map", 237}, {"set", 215}, {"bool", 88}, {"int64", 67},
                  {"record", 59}, {"enumeration", 42}, {"datetime", 22}, {"float", 14}, {"raw", 3}},
                 "results");
}

TEST(ClientTotals, HowParametersTravel) {
  Histogram top, fields, counts;
  for (const auto& k : detail::catalogue())
    for (const auto part : {k.sync, k.async})
      for (const auto& e : part) {
        if (e.from) continue;
        // Counts parameters as sent, where a run of keyed ones is a single Dict. A session
        // followed by three keyed parameters gives wire 2, one dict in top and three entries in
        // fields.
        std::size_t wire = 0;
        bool in_dict = false;
        for (const auto& p : e.params) {
          if (p.key.empty()) {
            ++top[kind_of(p.type_name)];
            ++wire;
            // A parameter without a key ends the run, so keyed ones after it would start a new
            // Dict.
            in_dict = false;
            continue;
          }
          // The comma keeps both increments under the if.
          if (!in_dict) ++top["dict"], ++wire;
          in_dict = true;
          ++fields[kind_of(p.type_name)];
        }
        // One entry per method, so these counts add up to 2206, the 1813 synchronous and 393 Async
        // methods.
        ++counts[std::to_string(wire)];
      }
  expect_histogram(top,
                 {{"string", 4919}, {"bool", 148}, {"int64", 106}, {"datetime", 14}, {"float", 13},
                  {"enumeration", 67}, {"set", 38}, {"map", 203}, {"dict", 30}},
                 "parameters");
  expect_histogram(fields,
                 {{"string", 102}, {"map", 50}, {"int64", 38}, {"bool", 28}, {"enumeration", 28}, {"set", 10},
                  {"float", 2}},
                 "create Dict members");
  expect_histogram(counts,
                 {{"1", 153}, {"2", 1350}, {"3", 473}, {"4", 136}, {"5", 50}, {"6", 16}, {"7", 2}, {"8", 10},
                  {"9", 2}, {"10", 2}, {"15", 2}, {"19", 2}, {"20", 4}, {"24", 4}},
                 "parameters per method");
}

}  // namespace
}  // namespace q4::client
