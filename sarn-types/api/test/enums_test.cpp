// The enumeration rule over all 54 enumerations of the data model, through
// each one's own generated converters.
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "sarn-types/api/catalogue.h"
#include "sarn-types/api/gen/api_types.h"
#include "testing/failure.h"

namespace q4::api {
namespace {

using rpc::Value;
using q4::test::failure_of;

// Takes its own copy and shifts just the ASCII letters a to z, so digits, hyphens and underscores
// stay: "balance-slb" becomes "BALANCE-SLB". With lowercase_ascii it supplies the two respelled
// forms of a wire name below.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(Enums, EveryWireNameRoundTripsAndEveryOddValueIsRefused) {
  for (const auto& e : catalogue::enumerations()) {
    const auto& table = *e.table;
    SCOPED_TRACE(std::string(table.name));
    // A non-empty exact_failure marks an enumeration that compares case and gives the message of
    // its refusals. Without one, case is folded and the shared "Unknown tag/contents" is expected.
    const bool exact = !table.exact_failure.empty();
    const std::string refused = exact ? std::string(table.exact_failure) : "Unknown tag/contents";
    // The index i stands for the enumerator itself: encode(i) must give wire[i], and decoding that
    // name must lead back to i.
    for (std::size_t i = 0; i < table.wire.size(); ++i) {
      const std::string wire(table.wire[i]);
      EXPECT_EQ(e.encode(i), Value::String(wire));
      EXPECT_EQ(e.decode(Value::String(wire)), i) << wire;
      for (const std::string& other : {upper(wire), lowercase_ascii(wire)}) {
        // A name already in one case equals one of its respellings. Without this skip, an
        // enumeration that compares case would be expected to refuse its own correct name.
        if (other == wire) continue;
        if (exact)
          EXPECT_EQ(failure_of([&] { return e.decode(Value::String(other)); }), refused) << other;
        else
          EXPECT_EQ(e.decode(Value::String(other)), i) << other;
      }
      // Nothing is trimmed, no prefix is matched, and the right text in another kind of Value,
      // such as a DateTime, is still refused.
      const Value odd[] = {Value::String(" " + wire), Value::String(wire + " "), Value::String(wire + "x"),
                           Value::Enum({Value::String(wire)}), Value::DateTime(wire)};
      for (const auto& v : odd) EXPECT_EQ(failure_of([&] { return e.decode(v); }), refused) << rpc::to_string(v);
    }
    for (const Value& v : {Value::String(""), Value::Null(), Value::Dict({}), Value::Int(0)})
      EXPECT_EQ(failure_of([&] { return e.decode(v); }), refused) << rpc::to_string(v);
  }
}

// The loop above takes its expectations from the tables, so a misspelt table entry would agree
// with itself there. These cases state names and enumerators as literals.
TEST(Enums, NamedCases) {
  EXPECT_EQ(vm_power_state_of_rpc(Value::String("RUNNING")), vm_power_state::Running);
  EXPECT_EQ(rpc_of_vm_power_state(vm_power_state::Running), Value::String("Running"));
  EXPECT_EQ(vm_operations_of_rpc(Value::String("CHANGING_VCPUS_LIVE")), vm_operations::changing_VCPUs_live);
  EXPECT_EQ(vm_operations_of_rpc(Value::String("changing_vcpus")), vm_operations::changing_VCPUs);
  EXPECT_EQ(vm_operations_of_rpc(Value::String("export")), vm_operations::export_);
  EXPECT_EQ(cls_of_rpc(Value::String("kdn_proxy")), cls::KDN_proxy);
  EXPECT_EQ(after_apply_guidance_of_rpc(Value::String("restartsarn")), after_apply_guidance::restartSARN);
  EXPECT_EQ(update_after_apply_guidance_of_rpc(Value::String("restartsarn")),
            update_after_apply_guidance::restartSARN);
  EXPECT_EQ(primary_address_type_of_rpc(Value::String("ipv6")), primary_address_type::IPv6);
  EXPECT_EQ(vbd_mode_of_rpc(Value::String("Rw")), vbd_mode::RW);
  EXPECT_EQ(task_allowed_operations_of_rpc(Value::String("cancel")), task_allowed_operations::cancel);
  // "cancel" is a task operation, decoded one line up, but not a VM operation: each enumeration
  // accepts its own names.
  EXPECT_EQ(failure_of([] { return vm_operations_of_rpc(Value::String("cancel")); }), "Unknown tag/contents");
  EXPECT_EQ(bond_mode_of_rpc(Value::String("balance-slb")), bond_mode::balance_slb);
  EXPECT_EQ(rpc_of_bond_mode(bond_mode::active_backup), Value::String("active-backup"));
  // The enumerator has an underscore where the wire name has a hyphen, and the enumerator's
  // spelling is not accepted from the wire.
  EXPECT_EQ(failure_of([] { return bond_mode_of_rpc(Value::String("balance_slb")); }),
            "Unmarshalling error in bond-mode");
  EXPECT_EQ(failure_of([] { return event_operation_of_rpc(Value::String("Mod")); }), "Unmarshalling error");
  EXPECT_EQ(rpc_of_network_operations(network_operations::attaching), Value::String("attaching"));
  EXPECT_EQ(network_operations_of_rpc(Value::String("ATTACHING")), network_operations::attaching);
}

}  // namespace
}  // namespace q4::api
