// Records as a real pool reports them, for tests and benchmarks that need
// realistic sizes and shapes rather than one sample per type
// (record_samples.h): a running HVM guest and a pool member, each fixed for
// its index and unlike the others in its texts and references.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "sarn-types/api/gen/api_records.h"

namespace q4::api::testing {

// A UUID-shaped text, fixed for each (kind, i).
inline std::string sample_uuid(unsigned kind, std::uint64_t i) {
  // The text has 36 characters and a terminating zero, so 40 bytes are enough. Each remainder
  // below keeps its number within the digits of its group.
  char b[40];
  // The literal 4 and a put the version and variant digits where a version-4 UUID has them. The
  // kind shifts the first group, so texts of different kinds cannot coincide. The last group
  // multiplies the index by a large constant, which spreads neighbouring indexes and stays below
  // the modulus, hence distinct, up to an index of 106000. Kind 1 with index 1 gives
  // 5c0ffee1-0001-4007-a00d-00009e3779b1.
  std::snprintf(b, sizeof b, "%08x-%04x-4%03x-a%03x-%012" PRIx64, 0x5c0ffee0u + kind, unsigned(i % 0xffff),
                unsigned(kind * 7 % 0xfff), unsigned(i * 13 % 0xfff), i * 2654435761u % 0xffffffffffffu);
  return b;
}
inline std::string sample_ref(unsigned kind, std::uint64_t i) { return "OpaqueRef:" + sample_uuid(kind, i); }
template <class R>
R typed_ref(unsigned kind, std::uint64_t i) {
  // R appears only in the return type, so the caller must name it. Nothing ties the type to the
  // kind number: use the same number for a class wherever its objects are meant to match.
  return R{sample_ref(kind, i)};
}

// A running HVM guest as a pool reports it: 84 fields, about 7 KB of XML-RPC.
inline api::vM_t realistic_vm(std::uint64_t i) {
  using O = api::vm_operations;
  // The braces give every field a definite value, so those not set below do not vary between runs.
  api::vM_t v{};
  // Kind 1 stands for guests: the UUID here is also the tail of the reference that realistic_vms
  // uses as this record's key.
  v.uuid = sample_uuid(1, i);
  v.allowed_operations = {O::changing_dynamic_range, O::changing_VCPUs_live, O::pause, O::clean_shutdown,
                          O::clean_reboot, O::hard_shutdown, O::hard_reboot, O::suspend, O::snapshot,
                          O::checkpoint, O::snapshot_with_quiesce, O::pool_migrate, O::migrate_send,
                          O::send_sysrq, O::send_trigger, O::call_plugin, O::data_source_op, O::metadata_export};
  v.power_state = api::vm_power_state::Running;
  v.name_label = "web-" + std::to_string(i);
  v.name_description = "Web front end, rack " + std::to_string(i % 40);
  v.user_version = 1;
  // The null reference is an ordinary text, so the field is filled rather than left empty.
  v.suspend_VDI = {"OpaqueRef:NULL"};
  // Guests are dealt out to 16 hosts in turn: guest 18 goes to host 2. Kind 2 is also what
  // realistic_host uses for its UUID.
  v.resident_on = typed_ref<api::ref_host>(2, i % 16);
  v.affinity = typed_ref<api::ref_host>(2, i % 16);
  // Sizes are in bytes: an overhead of 36 MiB, a maximum of 4 GiB, a dynamic minimum of 2 GiB and
  // a static minimum of 1 GiB. Keep static minimum, dynamic minimum, dynamic maximum and static
  // maximum in ascending order. 4294967296 is 2^32, so it does not fit in 32 bits.
  v.memory_overhead = 37748736;
  v.memory_target = 4294967296;
  v.memory_static_max = 4294967296;
  v.memory_dynamic_max = 4294967296;
  v.memory_dynamic_min = 2147483648;
  v.memory_static_min = 1073741824;
  v.VCPUs_max = 4;
  v.VCPUs_at_startup = 4;
  v.actions_after_shutdown = api::on_normal_exit::destroy;
  v.actions_after_reboot = api::on_normal_exit::restart;
  v.actions_after_crash = api::on_crash_behaviour::restart;
  v.consoles = {typed_ref<api::ref_console>(3, i)};
  // Each guest owns a block of two indexes, so no interface is shared: guest 3 has 6 and 7. The
  // disks below take blocks of three, 9 to 11 for the same guest.
  v.VIFs = {typed_ref<api::ref_VIF>(4, 2 * i), typed_ref<api::ref_VIF>(4, 2 * i + 1)};
  v.VBDs = {typed_ref<api::ref_VBD>(5, 3 * i), typed_ref<api::ref_VBD>(5, 3 * i + 1),
            typed_ref<api::ref_VBD>(5, 3 * i + 2)};
  v.HVM_boot_policy = "BIOS order";
  v.HVM_boot_params = {{"order", "cd"}, {"firmware", "bios"}};
  v.HVM_shadow_multiplier = 1.0;
  v.platform = {{"timeoffset", "0"},  {"device-model", "dm-default"},
                {"videoram", "8"},    {"hpet", "true"},
                {"secureboot", "false"}, {"vga", "std"},
                {"apic", "true"},     {"usb", "true"},
                {"nx", "true"},       {"pae", "true"},
                {"acpi", "1"},        {"cores-per-socket", "2"}};
  v.other_config = {{"base_template_name", "Debian Bookworm 12"},
                    {"import_task", sample_ref(6, i)},
                    {"mac_seed", sample_uuid(7, i)},
                    {"install-methods", "cdrom,nfs,http,ftp"},
                    {"linux_template", "true"},
                    {"auto_poweron", "true"}};
  // Runs from 1 to 1000 and then starts over, so it is never 0: index 999 gives 1000 and index
  // 1000 gives 1.
  v.domid = static_cast<std::int64_t>(i % 1000 + 1);
  v.domarch = "x64";
  v.last_boot_CPU_flags = {
      {"vendor", "x86-vendor"},
      {"features", "1fcbfbff-f7fa3223-2d93fbff-00000023-00000001-000007ab-00000000-00000000-00001000-0c000000"}};
  v.metrics = typed_ref<api::ref_VM_metrics>(8, i);
  v.guest_metrics = typed_ref<api::ref_VM_guest_metrics>(9, i);
  v.recommendations =
      "<restrictions><restriction field=\"memory-static-max\" max=\"137438953472\" /><restriction "
      "field=\"vcpus-max\" max=\"32\" /><restriction property=\"number-of-vbds\" max=\"255\" /><restriction "
      "property=\"number-of-vifs\" max=\"7\" /><restriction field=\"has-vendor-device\" value=\"false\" "
      "/></restrictions>";
  v.ha_restart_priority = "restart";
  v.snapshot_of = {"OpaqueRef:NULL"};
  v.snapshot_time = "19700101T00:00:00Z";
  v.tags = {"web", "prod"};
  v.parent = {"OpaqueRef:NULL"};
  // Several values are empty, so readers also meet members with a key but no text. Only the last
  // entry differs from guest to guest.
  v.bios_strings = {{"bios-vendor", "Q4"},           {"bios-version", ""},
                    {"system-manufacturer", "Q4"},   {"system-product-name", "Q4 HVM domU"},
                    {"system-version", ""},          {"system-serial-number", ""},
                    {"baseboard-manufacturer", ""},  {"baseboard-product-name", ""},
                    {"oem-1", "Q4"},
                    {"oem-2", sample_uuid(10, i)}};
  v.protection_policy = {"OpaqueRef:NULL"};
  v.snapshot_schedule = {"OpaqueRef:NULL"};
  v.appliance = {"OpaqueRef:NULL"};
  v.suspend_SR = {"OpaqueRef:NULL"};
  // Two decimal numbers of at most five digits: index 1 gives 7919:4729, since 104729 loses its
  // leading digit to the remainder. The text repeats after 100000 guests.
  v.generation_id = std::to_string(i * 7919 % 100000) + ":" + std::to_string(i * 104729 % 100000);
  v.hardware_platform_version = 2;
  v.reference_label = "debian-12";
  v.domain_type = api::domain_type::hvm;
  return v;
}

// A pool member as it reports itself: 56 fields, about 6 KB of XML-RPC.
inline api::host_t realistic_host(std::uint64_t i) {
  using O = api::host_allowed_operations;
  api::host_t h{};
  // For indexes below 16 this is the UUID inside the resident_on reference of the guests dealt to
  // this host.
  h.uuid = sample_uuid(2, i);
  h.name_label = "host-" + std::to_string(i);
  h.memory_overhead = 1522712576;
  h.allowed_operations = {O::provision, O::evacuate, O::reboot, O::shutdown, O::vm_start, O::vm_resume,
                          O::vm_migrate};
  h.API_version_major = 2;
  h.API_version_minor = 20;
  h.API_version_vendor = "Q4";
  h.enabled = true;
  h.software_version = {{"product_version", "8.2.1"},    {"product_version_text", "8.2"},
                        {"product_brand", "Q4"},         {"platform_name", "Q4"},
                        {"platform_version", "3.2.1"},   {"build_number", "release/58"},
                        {"date", "2023-05-11"},          {"hostname", "localhost"},
                        {"linux", "4.19.0+1"},           {"sarn", "1.249.26"},
                        {"db_schema", "5.602"},          {"network_backend", "bridge"}};
  // The times are floats as text with a trailing point. The iscsi_iqn entry repeats the field of
  // that name set near the end; change both together.
  h.other_config = {{"agent_start_time", "1700000000."}, {"boot_time", "1699990000."},
                    {"iscsi_iqn", "iqn.2023-05.com.example:" + sample_uuid(11, i).substr(0, 8)},
                    {"multipathing", "false"}};
  // The list ends in an empty text, which has to survive encoding as an item of its own.
  h.capabilities = {"pv-x86_64", "hvm-x86_32", "hvm-x86_32p", "hvm-x86_64", ""};
  h.cpu_configuration = {};
  h.sched_policy = "credit";
  h.supported_bootloaders = {"pvboot", "netboot"};
  // Blocks of 20 guest indexes, so no guest is listed by two hosts: host 1 has 20 to 39. The loops
  // below number their objects in the same way, each with its own block size.
  for (std::uint64_t k = 0; k < 20; ++k) h.resident_VMs.push_back(typed_ref<api::ref_VM>(1, i * 20 + k));
  h.logging = {{"syslog_destination", "loghost.example"}};
  for (std::uint64_t k = 0; k < 4; ++k) h.PIFs.push_back(typed_ref<api::ref_PIF>(12, i * 4 + k));
  h.suspend_image_sr = typed_ref<api::ref_SR>(13, i);
  h.crash_dump_sr = typed_ref<api::ref_SR>(13, i);
  for (std::uint64_t k = 0; k < 6; ++k) h.patches.push_back(typed_ref<api::ref_host_patch>(14, i * 6 + k));
  for (std::uint64_t k = 0; k < 3; ++k) h.PBDs.push_back(typed_ref<api::ref_PBD>(15, i * 3 + k));
  // The count of 16 agrees with cpu_count in cpu_info below.
  for (std::uint64_t k = 0; k < 16; ++k) h.host_CPUs.push_back(typed_ref<api::ref_host_cpu>(16, i * 16 + k));
  // Numbers travel as text in this map. The vendor equals the one in realistic_vm's
  // last_boot_CPU_flags, and features_hvm equals the first eight groups of the features there.
  h.cpu_info = {{"cpu_count", "16"},
                {"socket_count", "2"},
                {"vendor", "x86-vendor"},
                {"speed", "2394.454"},
                {"modelname", "Generic x86-64 server CPU @ 2.40GHz"},
                {"family", "6"},
                {"model", "63"},
                {"stepping", "2"},
                {"flags", "fpu de tsc msr pae mce cx8 apic sep mca cmov pat clflush acpi mmx fxsr sse sse2 ht "
                          "syscall nx lm constant_tsc rep_good nopl nonstop_tsc cpuid pni pclmulqdq monitor est "
                          "ssse3 fma cx16 sse4_1 sse4_2 movbe popcnt aes xsave avx f16c rdrand hypervisor lahf_lm "
                          "abm fsgsbase bmi1 avx2 bmi2 erms"},
                {"features_pv", "1fc9cbf5-f6f83203-2991cbf5-00000023-00000001-00000329-00000000-00000000"},
                {"features_hvm", "1fcbfbff-f7fa3223-2d93fbff-00000023-00000001-000007ab-00000000-00000000"}};
  h.hostname = "host-" + std::to_string(i) + ".example";
  // The last part runs from 1 to 250, avoiding 0 and 255: index 251 gives 1 and 2 as the last two
  // parts. The third part stays within 255 for indexes below 64000.
  h.address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  h.metrics = typed_ref<api::ref_host_metrics>(17, i);
  h.external_auth_configuration = {};
  h.edition = "enterprise";
  h.bios_strings = {{"bios-vendor", "Example BIOS"},
                    {"bios-version", "2.11.0"},
                    {"system-manufacturer", "Example Servers"},
                    {"system-product-name", "Rack server 1U"},
                    {"system-serial-number", "7XK" + std::to_string(i)},
                    {"oem-1", "Example"}};
  h.local_cache_sr = {"OpaqueRef:NULL"};
  h.chipset_info = {{"iommu", "true"}};
  for (std::uint64_t k = 0; k < 12; ++k) h.PCIs.push_back(typed_ref<api::ref_PCI>(18, i * 12 + k));
  h.ssl_legacy = false;
  h.display = api::host_display::enabled;
  // Includes 2, the hardware_platform_version that realistic_vm gives its guests.
  h.virtual_hardware_platform_versions = {0, 1, 2};
  // Has a kind of its own rather than 1, so it never equals the reference of a guest from
  // realistic_vms.
  h.control_domain = typed_ref<api::ref_VM>(19, i);
  for (std::uint64_t k = 0; k < 8; ++k) h.features.push_back(typed_ref<api::ref_Feature>(20, i * 8 + k));
  h.iscsi_iqn = "iqn.2023-05.com.example:" + sample_uuid(11, i).substr(0, 8);
  return h;
}

// The VM records of a VM.get_all_records answer of n VMs, keyed by the
// references sample_ref(1, i), in order of i.
inline api::ref_VM_to_vM_t_map realistic_vms(std::uint64_t n) {
  api::ref_VM_to_vM_t_map out;
  out.reserve(n);
  // Entries are appended, so the order is that of the index and not of the key texts. The same
  // index goes into key and record, which makes the key's tail the record's uuid. With n of 0 the
  // map is empty.
  for (std::uint64_t i = 0; i < n; ++i) out.emplace_back(api::ref_VM{sample_ref(1, i)}, realistic_vm(i));
  return out;
}

}  // namespace q4::api::testing
