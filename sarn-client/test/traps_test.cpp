// Byte-exact calls of the methods that depart from the common shapes: logins
// without a session, raw results, positional and Dict creates,
// create_from_record, Async twins, parameters easily swapped, long
// positional introduces, enumerations sent as their wire strings.
#include "sarn-client/client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/exn.h"
#include "sarn-types/api/testing/realistic_records.h"

namespace q4::client {
namespace {

using rpc::Value;

// The one call that `f` makes through the rpc function it is given, as
// rpc::string_of_call prints it; the rpc function answers `answer`.
template <class F>
std::string sent(F&& f, const Value& answer = Value::String("OpaqueRef:answer")) {
  // Holds copies, because the lambda gets the Call by reference; the text is made from the first
  // copy after `f` has returned. Whatever `f` returns is dropped, so tests of a method's result
  // use answering() instead.
  std::vector<rpc::Call> calls;
  auto rpc = [&](const rpc::Call& c) {
    calls.push_back(c);
    return rpc::success(answer);
  };
  f(rpc);
  // EXPECT rather than ASSERT, since ASSERT's bare return does not compile in a function that
  // returns a string. Execution goes on after a wrong count, hence the empty case below: no call
  // gives "", and two calls give the text of the first.
  EXPECT_EQ(calls.size(), 1u);
  return calls.empty() ? "" : rpc::string_of_call(calls[0]);
}

// An rpc function answering `v`.
auto answering(Value v) {
  // `v` is captured by value, so the function stays valid after answering() returns and can be
  // called again, as the tests that make several calls with one `rpc` do.
  return [v](const rpc::Call&) { return rpc::success(v); };
}

// The first value printed is the method's own first argument; the S(s) that opens a call made with
// a session must be missing. The last check turns to the result: the answer's string comes back as
// the session.
TEST(ClientTraps, LoginsTakeNoSession) {
  EXPECT_EQ(sent([](auto& rpc) { Client.Session.login_with_password(rpc, "root", "pw", "1.0", "cli"); }),
            "-> session.login_with_password(S(root),S(pw),S(1.0),S(cli))");
  EXPECT_EQ(sent([](auto& rpc) { Client.Session.slave_login(rpc, "OpaqueRef:h", "pw"); }),
            "-> session.slave_login(S(OpaqueRef:h),S(pw))");
  EXPECT_EQ(sent([](auto& rpc) { Client.Session.slave_local_login(rpc, "pw"); }), "-> session.slave_local_login(S(pw))");
  EXPECT_EQ(sent([](auto& rpc) { Client.Session.slave_local_login_with_password(rpc, "root", "pw"); }),
            "-> session.slave_local_login_with_password(S(root),S(pw))");
  auto session = answering(Value::String("OpaqueRef:s"));
  EXPECT_EQ(Client.Session.login_with_password(session, "root", "pw", "1.0", "cli"), "OpaqueRef:s");
}

TEST(ClientTraps, RawResultsComeBackAsReceived) {
  // A Dict, a list and a null share no decoder, so getting each back equal shows that next and
  // from hand over the Value itself.
  const Value answers[] = {Value::Dict({{"id", Value::Int(1)}}), Value::Enum({Value::Null()}), Value::Null()};
  for (const Value& a : answers) {
    auto rpc = answering(a);
    EXPECT_EQ(Client.Event.next(rpc, "s"), a);
    EXPECT_EQ(Client.Event.from(rpc, "s", {}, "", 30.0), a);
  }
  // A non-empty token makes its place visible; the empty list before it still goes out as [], and
  // 30.0 is printed as F(30).
  EXPECT_EQ(sent([](auto& rpc) { Client.Event.from(rpc, "s", {}, "token", 30.0); }),
            "-> event.from(S(s),[],S(token),F(30))");
}

TEST(ClientTraps, ResultNoneIgnoresTheAnswer) {
  for (const Value& a : {Value::Null(), Value::String("x"), Value::Enum({Value::Int(1)})}) {
    auto rpc = answering(a);
    EXPECT_EQ(Client.Session.logout(rpc, "s"), Unit{});
  }
}

TEST(ClientTraps, PositionalCreates) {
  EXPECT_EQ(sent([](auto& rpc) { Client.Task.create(rpc, "s", "label", "description"); }),
            "-> task.create(S(s),S(label),S(description))");
}

TEST(ClientTraps, SubjectCreateFromRecord) {
  const std::string create = "-> subject.create(S(s),{subject_identifier:S(S-1-5-21);other_config:{k:S(v)}})";
  EXPECT_EQ(sent([](auto& rpc) { Client.Subject.create(rpc, "s", "S-1-5-21", {{"k", "v"}}); }), create);
  // The record's uuid and roles stay behind.
  const api::subject_t record{"uuid-1", "S-1-5-21", {{"k", "v"}}, {{"OpaqueRef:r"}}};
  EXPECT_EQ(sent([&](auto& rpc) { Client.Subject.create_from_record(rpc, "s", record); }), create);
  EXPECT_EQ(sent([&](auto& rpc) { Client.Async.Subject.create_from_record(rpc, "s", record); }),
            "-> Async.subject.create(S(s),{subject_identifier:S(S-1-5-21);other_config:{k:S(v)}})");
  // An empty map still goes out.
  EXPECT_EQ(sent([](auto& rpc) { Client.Subject.create(rpc, "s", "", {}); }),
            "-> subject.create(S(s),{subject_identifier:S();other_config:{}})");
}

TEST(ClientTraps, AsyncTwinSendsTheSameAndGivesTheTaskText) {
  EXPECT_EQ(sent([](auto& rpc) { Client.Session.logout_subject_identifier(rpc, "s", "S-1"); }),
            "-> session.logout_subject_identifier(S(s),S(S-1))");
  EXPECT_EQ(sent([](auto& rpc) { Client.Async.Session.logout_subject_identifier(rpc, "s", "S-1"); }),
            "-> Async.session.logout_subject_identifier(S(s),S(S-1))");
  auto task = answering(Value::String("OpaqueRef:t"));
  EXPECT_EQ(Client.Async.Task.cancel(task, "s", "OpaqueRef:x").text, "OpaqueRef:t");
  auto empty = answering(Value::String(""));
  EXPECT_EQ(Client.Async.Event.register_(empty, "s", {}).text, "");
  // An Int cannot become a task reference, so decoding raises a Failure that shows the value in
  // its printed form, I(3). If the call returned normally, ADD_FAILURE would mark the test failed;
  // without it the try block would pass in silence.
  auto three = answering(Value::Int(3));
  try {
    Client.Async.Event.unregister(three, "s", {"VM"});
    ADD_FAILURE() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "Expected string, got 'I(3)'");
  }
}


namespace later {

using api::testing::realistic_vm;

// The three helpers take the letters that rpc::string_of_call prints, so an expected Value reads
// like its text: I(4) prints as I(4), S("hvm") as S(hvm).
Value I(std::int64_t i) { return Value::Int(i); }
Value B(bool b) { return Value::Bool(b); }
Value S(std::string s) { return Value::String(std::move(s)); }

// One call of a method whose parameters depart from the common shapes, and
// what it must send, as rpc::string_of_call prints it.
struct Wire_case {
  const char* what;
  // Type-erased so that lambdas of different types fit in one array. The lambdas capture nothing
  // and read the constants below when they run, not when the table is built.
  std::function<void(rpc_fn<Id>)> call;
  std::string wire;
  // The call is recorded before its answer is decoded, so the answer leaves the recorded text
  // unchanged, but one of the wrong kind would make decoding raise and end the test. The default
  // fits methods that give a reference; message.get and message.get_since set an empty Dict.
  Value answer = Value::String("OpaqueRef:answer");  // decodes as the method's result
};

const api::string_to_string_map kDest = {{"host", "OpaqueRef:h"}, {"session_id", "OpaqueRef:rs"}};
const api::ref_VDI_to_ref_SR_map kVdis = {{{"OpaqueRef:vdi"}, {"OpaqueRef:sr"}}};
const api::ref_VIF_to_ref_network_map kVifs = {{{"OpaqueRef:vif"}, {"OpaqueRef:net"}}};
// This map and kVgpus hold different texts, so exchanging them changes the printed call; with two
// empty maps both orders would print {},{}.
const api::string_to_string_map kOptions = {{"force", "true"}};
const api::ref_VGPU_to_ref_GPU_group_map kVgpus = {{{"OpaqueRef:vgpu"}, {"OpaqueRef:gg"}}};
// The arguments that the migration checks share, up to the point where their orders part; it ends
// in a comma so that a row adds its last two maps and the closing bracket. It must be defined
// before kWireCases: these namespace-scope objects are initialised from top to bottom, and the
// rows read it while being built.
const std::string kMigrateHead = "S(s),S(OpaqueRef:vm),{host:S(OpaqueRef:h);session_id:S(OpaqueRef:rs)},B(true),"
                                 "{OpaqueRef:vdi:S(OpaqueRef:sr)},{OpaqueRef:vif:S(OpaqueRef:net)},";

const Wire_case kWireCases[] = {
    // The last two parameters change places between the two.
    {"VM.assert_can_migrate",
     [](rpc_fn<Id> rpc) {
       Client.VM.assert_can_migrate(rpc, "s", "OpaqueRef:vm", kDest, true, kVdis, kVifs, kOptions, kVgpus);
     },
     "-> VM.assert_can_migrate(" + kMigrateHead + "{force:S(true)},{OpaqueRef:vgpu:S(OpaqueRef:gg)})"},
    {"VM.assert_can_migrate_sender",
     [](rpc_fn<Id> rpc) {
       Client.VM.assert_can_migrate_sender(rpc, "s", "OpaqueRef:vm", kDest, true, kVdis, kVifs, kVgpus, kOptions);
     },
     "-> VM.assert_can_migrate_sender(" + kMigrateHead + "{OpaqueRef:vgpu:S(OpaqueRef:gg)},{force:S(true)})"},
    {"Async.VM.assert_can_migrate_sender",
     [](rpc_fn<Id> rpc) {
       Client.Async.VM.assert_can_migrate_sender(rpc, "s", "OpaqueRef:vm", kDest, true, kVdis, kVifs, kVgpus,
                                                 kOptions);
     },
     "-> Async.VM.assert_can_migrate_sender(" + kMigrateHead + "{OpaqueRef:vgpu:S(OpaqueRef:gg)},{force:S(true)})"},
    {"VM.migrate_send, every map empty",
     [](rpc_fn<Id> rpc) { Client.VM.migrate_send(rpc, "s", "OpaqueRef:vm", {}, false, {}, {}, {}, {}); },
     "-> VM.migrate_send(S(s),S(OpaqueRef:vm),{},B(false),{},{},{},{})"},
    // 23 positional values after the session; the modes as their wire strings.
    {"PIF.pool_introduce",
     [](rpc_fn<Id> rpc) {
       Client.PIF.pool_introduce(rpc, "s", "eth0", "OpaqueRef:net", "OpaqueRef:host", "00:16:3e:00:00:01", 1500, -1,
                                 true, api::ip_configuration_mode::Static, "10.0.0.2", "255.255.255.0", "10.0.0.1",
                                 "10.0.0.53", "OpaqueRef:bond", "OpaqueRef:vlan", false, {{"k", "v"}}, true,
                                 api::ipv6_configuration_mode::Autoconf, {"fe80::2/64"}, "fe80::1",
                                 api::primary_address_type::IPv6, false, {});
     },
     "-> PIF.pool_introduce(S(s),S(eth0),S(OpaqueRef:net),S(OpaqueRef:host),S(00:16:3e:00:00:01),I(1500),I(-1),"
     "B(true),S(Static),S(10.0.0.2),S(255.255.255.0),S(10.0.0.1),S(10.0.0.53),S(OpaqueRef:bond),S(OpaqueRef:vlan),"
     "B(false),{k:S(v)},B(true),S(Autoconf),[S(fe80::2/64)],S(fe80::1),S(IPv6),B(false),{})"},
    {"PIF.db_introduce",
     [](rpc_fn<Id> rpc) {
       // The mirror of the row above: the last map is filled and the earlier one is empty, and
       // other enumerators are used. Empty strings, lists and maps keep their places as S(), []
       // and {}; were one left out, the values after it would shift by one.
       Client.PIF.db_introduce(rpc, "s", "eth0", "OpaqueRef:net", "OpaqueRef:host", "00:16:3e:00:00:01", 1500, -1,
                               true, api::ip_configuration_mode::DHCP, "", "", "", "", "", "", false, {}, true,
                               api::ipv6_configuration_mode::None, {}, "", api::primary_address_type::IPv4, true,
                               {{"p", "q"}});
     },
     "-> PIF.db_introduce(S(s),S(eth0),S(OpaqueRef:net),S(OpaqueRef:host),S(00:16:3e:00:00:01),I(1500),I(-1),"
     "B(true),S(DHCP),S(),S(),S(),S(),S(),S(),B(false),{},B(true),S(None),[],S(),S(IPv4),B(true),{p:S(q)})"},
    // 19 values after the session: the type's wire string, the date as a DateTime, the last Bool.
    {"VDI.pool_introduce",
     [](rpc_fn<Id> rpc) {
       // 4294967296 is 2 to the power 32: cut to 32 bits it would print as I(0), so I(4294967296)
       // shows that the value travels whole. The -5 beside it checks the sign. The date is given
       // as plain text, yet must go out tagged D and not S.
       Client.VDI.pool_introduce(rpc, "s", "uuid-d", "disk", "data", "OpaqueRef:sr", api::vdi_type::ha_statefile,
                                 true, false, {{"a", "b"}}, "loc", {{"x", "y"}}, {}, true, 4294967296, -5,
                                 "OpaqueRef:snap", true, "20240102T03:04:05Z", "OpaqueRef:vm", true);
     },
     "-> VDI.pool_introduce(S(s),S(uuid-d),S(disk),S(data),S(OpaqueRef:sr),S(ha_statefile),B(true),B(false),"
     "{a:S(b)},S(loc),{x:S(y)},{},B(true),I(4294967296),I(-5),S(OpaqueRef:snap),B(true),D(20240102T03:04:05Z),"
     "S(OpaqueRef:vm),B(true))"},
    // The protocol first after the session.
    {"SDN_controller.introduce pssl",
     [](rpc_fn<Id> rpc) { Client.SDN_controller.introduce(rpc, "s", api::sdn_controller_protocol::pssl, "10.0.0.9", 6632); },
     "-> SDN_controller.introduce(S(s),S(pssl),S(10.0.0.9),I(6632))"},
    {"SDN_controller.introduce ssl",
     [](rpc_fn<Id> rpc) { Client.SDN_controller.introduce(rpc, "s", api::sdn_controller_protocol::ssl, "", 0); },
     "-> SDN_controller.introduce(S(s),S(ssl),S(),I(0))"},
    // Enumerations as their wire strings.
    {"VIF.configure_ipv4 Static",
     [](rpc_fn<Id> rpc) {
       Client.VIF.configure_ipv4(rpc, "s", "OpaqueRef:vif", api::vif_ipv4_configuration_mode::Static, "10.0.0.5/24",
                                 "10.0.0.1");
     },
     "-> VIF.configure_ipv4(S(s),S(OpaqueRef:vif),S(Static),S(10.0.0.5/24),S(10.0.0.1))"},
    {"VBD.set_mode RW",
     [](rpc_fn<Id> rpc) { Client.VBD.set_mode(rpc, "s", "OpaqueRef:vbd", api::vbd_mode::RW); },
     "-> VBD.set_mode(S(s),S(OpaqueRef:vbd),S(RW))"},
    {"Async.VBD.set_mode RO",
     [](rpc_fn<Id> rpc) { Client.Async.VBD.set_mode(rpc, "s", "OpaqueRef:vbd", api::vbd_mode::RO); },
     "-> Async.VBD.set_mode(S(s),S(OpaqueRef:vbd),S(RO))"},
    {"VBD.create",
     [](rpc_fn<Id> rpc) {
       // Positional in C++, but one Dict on the wire, whose keys follow the argument order. The
       // adjacent Bools false and true differ, so unpluggable and empty cannot trade places
       // unseen; the empty maps and string are sent, not skipped.
       Client.VBD.create(rpc, "s", "OpaqueRef:vm", "OpaqueRef:vdi", "xvda", true, api::vbd_mode::RO,
                         api::vbd_type::CD, false, true, {}, "", {});
     },
     "-> VBD.create(S(s),{VM:S(OpaqueRef:vm);VDI:S(OpaqueRef:vdi);userdevice:S(xvda);bootable:B(true);mode:S(RO);"
     "type:S(CD);unpluggable:B(false);empty:B(true);other_config:{};qos_algorithm_type:S();qos_algorithm_params:{}})"},
    // A map key that is an enumeration.
    {"VM.add_to_blocked_operations",
     [](rpc_fn<Id> rpc) {
       Client.VM.add_to_blocked_operations(rpc, "s", "OpaqueRef:vm", api::vm_operations::clean_shutdown, "in use");
     },
     "-> VM.add_to_blocked_operations(S(s),S(OpaqueRef:vm),S(clean_shutdown),S(in use))"},
    {"VM.remove_from_blocked_operations",
     [](rpc_fn<Id> rpc) {
       // `export` is a C++ keyword, hence the enumerator's trailing underscore; the wire string
       // must be without it.
       Client.VM.remove_from_blocked_operations(rpc, "s", "OpaqueRef:vm", api::vm_operations::export_);
     },
     "-> VM.remove_from_blocked_operations(S(s),S(OpaqueRef:vm),S(export))"},
    {"host.call_extension",
     [](rpc_fn<Id> rpc) { Client.Host.call_extension(rpc, "s", "OpaqueRef:host", "<call/>"); },
     "-> host.call_extension(S(s),S(OpaqueRef:host),S(<call/>))"},
    // No pool reference.
    {"pool.set_vswitch_controller",
     [](rpc_fn<Id> rpc) { Client.Pool.set_vswitch_controller(rpc, "s", "10.0.0.9"); },
     "-> pool.set_vswitch_controller(S(s),S(10.0.0.9))"},
    {"Async.pool.set_vswitch_controller",
     [](rpc_fn<Id> rpc) { Client.Async.Pool.set_vswitch_controller(rpc, "s", ""); },
     "-> Async.pool.set_vswitch_controller(S(s),S())"},
    // Positional, the class as its wire string, the date as a DateTime.
    {"message.create",
     [](rpc_fn<Id> rpc) { Client.Message.create(rpc, "s", "VM_STARTED", 3, api::cls::Host, "uuid-h", "started"); },
     "-> message.create(S(s),S(VM_STARTED),I(3),S(Host),S(uuid-h),S(started))"},
    {"message.get",
     [](rpc_fn<Id> rpc) { Client.Message.get(rpc, "s", api::cls::KDN_proxy, "uuid-p", "20240101T00:00:00Z"); },
     "-> message.get(S(s),S(KDN_proxy),S(uuid-p),D(20240101T00:00:00Z))", Value::Dict(rpc::Dict{})},
    {"message.get_since",
     [](rpc_fn<Id> rpc) { Client.Message.get_since(rpc, "s", "20240101T00:00:00Z"); },
     "-> message.get_since(S(s),D(20240101T00:00:00Z))", Value::Dict(rpc::Dict{})},
};

// Runs each row of kWireCases through sent() with the row's own answer. EXPECT lets later rows run
// after a mismatch, and `c.what` tells which row it was.
TEST(ClientTraps, LaterClassesOnTheWire) {
  for (const auto& c : kWireCases) {
    const std::string wire = sent([&](auto& rpc) { c.call(rpc); }, c.answer);
    EXPECT_EQ(wire, c.wire) << c.what;
  }
}

// A decoder of strings would refuse the Dict and the null, as Client.Async.Event.unregister does
// with I(3) above; here all three come back equal to what was answered.
TEST(ClientTraps, CallExtensionGivesTheAnswerUndecoded) {
  for (const Value& a : {Value::String("<result/>"), Value::Dict({{"k", Value::Int(1)}}), Value::Null()}) {
    auto rpc = answering(a);
    EXPECT_EQ(Client.Host.call_extension(rpc, "s", "OpaqueRef:host", "<call/>"), a);
  }
}

// VM.create: the session and one Dict of the 49 create keys in their order;
// create_from_record sends the record's values of exactly those keys.
TEST(ClientTraps, VmCreateDict) {
  // The expected Dict below mixes literals with fields read from `v`. Where it has a literal for a
  // field not set here, such as 4294967296 for memory_target or "debian-12" for reference_label,
  // the test depends on what realistic_vm(3) gives; a change there must be carried over.
  api::vM_t v = realistic_vm(3);
  v.is_a_template = true;
  v.VCPUs_params = {{"weight", "256"}};
  // Shutdown and reboot both take an on_normal_exit, so the compiler would accept them swapped;
  // restart and destroy make a swap visible in the text.
  v.actions_after_shutdown = api::on_normal_exit::restart;
  v.actions_after_reboot = api::on_normal_exit::destroy;
  v.actions_after_crash = api::on_crash_behaviour::coredump_and_restart;
  v.PV_args = "console=hvc0";
  v.drustore_data = {{"owner", "ops"}};
  v.ha_always_run = true;
  v.blocked_operations = {{api::vm_operations::destroy, "protected"}, {api::vm_operations::export_, ""}};
  v.protection_policy = {"OpaqueRef:vmpp"};
  v.start_delay = 10;
  v.shutdown_delay = -20;
  v.order = 3;
  v.version = 7;
  v.has_vendor_device = true;
  const Value sent_dict = Value::Dict({
      {"name_label", S(v.name_label)},
      {"name_description", S(v.name_description)},
      {"user_version", I(1)},
      {"is_a_template", B(true)},
      {"affinity", S(v.affinity.text)},
      {"memory_target", I(4294967296)},
      {"memory_static_max", I(4294967296)},
      {"memory_dynamic_max", I(4294967296)},
      {"memory_dynamic_min", I(2147483648)},
      {"memory_static_min", I(1073741824)},
      {"VCPUs_params", Value::Dict({{"weight", S("256")}})},
      {"VCPUs_max", I(4)},
      {"VCPUs_at_startup", I(4)},
      {"actions_after_shutdown", S("restart")},
      {"actions_after_reboot", S("destroy")},
      {"actions_after_crash", S("coredump_and_restart")},
      {"PV_bootloader", S("")},
      {"PV_kernel", S("")},
      {"PV_ramdisk", S("")},
      {"PV_args", S("console=hvc0")},
      {"PV_bootloader_args", S("")},
      {"PV_legacy_args", S("")},
      {"HVM_boot_policy", S("BIOS order")},
      {"HVM_boot_params", api::rpc_of_string_to_string_map(v.HVM_boot_params)},
      {"HVM_shadow_multiplier", Value::Float(1.0)},
      {"platform", api::rpc_of_string_to_string_map(v.platform)},
      {"PCI_bus", S("")},
      {"other_config", api::rpc_of_string_to_string_map(v.other_config)},
      {"recommendations", S(v.recommendations)},
      {"drustore_data", Value::Dict({{"owner", S("ops")}})},
      {"ha_always_run", B(true)},
      {"ha_restart_priority", S("restart")},
      {"tags", Value::Enum({S("web"), S("prod")})},
      {"blocked_operations", Value::Dict({{"destroy", S("protected")}, {"export", S("")}})},
      {"protection_policy", S("OpaqueRef:vmpp")},
      {"is_snapshot_from_vmpp", B(false)},
      {"snapshot_schedule", S("OpaqueRef:NULL")},
      {"is_vmss_snapshot", B(false)},
      {"appliance", S("OpaqueRef:NULL")},
      {"start_delay", I(10)},
      {"shutdown_delay", I(-20)},
      {"order", I(3)},
      {"suspend_SR", S("OpaqueRef:NULL")},
      {"version", I(7)},
      {"generation_id", S(v.generation_id)},
      {"hardware_platform_version", I(2)},
      {"has_vendor_device", B(true)},
      {"reference_label", S("debian-12")},
      {"domain_type", S("hvm")},
  });
  // Checks the expectation itself: a key lost from the list above stops the test here, before
  // three long texts fail to match.
  ASSERT_EQ(sent_dict.as_dict().size(), 49u);
  // Printed by the same function that sent() uses, so this test settles the keys, values and
  // order; the print format itself is pinned by the literal texts in the other tests.
  const std::string create = rpc::string_of_call({"VM.create", {S("s"), sent_dict}});
  // Arguments follow the key order of `sent_dict`. Several neighbours have the same type, so the
  // compiler does not guard the order; when a parameter is added, this list, the Dict and the 49
  // change together.
  EXPECT_EQ(sent([&](auto& rpc) {
              Client.VM.create(rpc, "s", v.name_label, v.name_description, v.user_version, v.is_a_template,
                               v.affinity, v.memory_target, v.memory_static_max, v.memory_dynamic_max,
                               v.memory_dynamic_min, v.memory_static_min, v.VCPUs_params, v.VCPUs_max,
                               v.VCPUs_at_startup, v.actions_after_shutdown, v.actions_after_reboot,
                               v.actions_after_crash, v.PV_bootloader, v.PV_kernel, v.PV_ramdisk, v.PV_args,
                               v.PV_bootloader_args, v.PV_legacy_args, v.HVM_boot_policy, v.HVM_boot_params,
                               v.HVM_shadow_multiplier, v.platform, v.PCI_bus, v.other_config, v.recommendations,
                               v.drustore_data, v.ha_always_run, v.ha_restart_priority, v.tags,
                               v.blocked_operations, v.protection_policy, v.is_snapshot_from_vmpp,
                               v.snapshot_schedule, v.is_vmss_snapshot, v.appliance, v.start_delay,
                               v.shutdown_delay, v.order, v.suspend_SR, v.version, v.generation_id,
                               v.hardware_platform_version, v.has_vendor_device, v.reference_label, v.domain_type);
            }),
            create);
  EXPECT_EQ(sent([&](auto& rpc) { Client.VM.create_from_record(rpc, "s", v); }), create);
  // substr(3) drops the leading "-> ", three characters, so "-> VM.create(" turns into "->
  // Async.VM.create(" with the same arguments.
  EXPECT_EQ(sent([&](auto& rpc) { Client.Async.VM.create_from_record(rpc, "s", v); }), "-> Async." + create.substr(3));
}

}  // namespace later

}  // namespace
}  // namespace q4::client
