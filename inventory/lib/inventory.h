// Inventory: the host inventory file, lines KEY='value' describing the
// installation. Loaded on the first lookup and created with default entries
// when missing; a file that another process puts in place meanwhile is kept
// and read, never replaced.
//
// Lookups of a loaded table take only the table's mutex, which no operation
// holds while it reads or writes the file or waits for another process. update
// and remove hold an exclusive flock of the file's directory from their read
// to their rename, so that changes other processes make at the same moment
// survive them; a busy lock is waited for, and the file's other users in this
// process (update, remove, read_inventory, reread_inventory) wait with it. The
// first lookup waits for that lock only when it must make the file or replace
// a link whose target is gone.
//
// The table changes only once the file has: an update or remove whose read or
// write fails (q4::Unix_error, or Failure from a short write) leaves file and
// table as they were, the rename being its last step that can fail; a read
// operation that fails leaves the table as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exn.h"
#include "base/setting.h"

namespace q4::inventory {

inline constexpr std::string_view _installation_uuid = "INSTALLATION_UUID";
inline constexpr std::string_view _control_domain_uuid = "CONTROL_DOMAIN_UUID";
inline constexpr std::string_view _management_interface = "MANAGEMENT_INTERFACE";
inline constexpr std::string_view _management_address_type = "MANAGEMENT_ADDRESS_TYPE";
inline constexpr std::string_view _build_number = "BUILD_NUMBER";
inline constexpr std::string_view _current_interfaces = "CURRENT_INTERFACES";
inline constexpr std::string_view _oem_manufacturer = "OEM_MANUFACTURER";
inline constexpr std::string_view _oem_model = "OEM_MODEL";
inline constexpr std::string_view _oem_build_number = "OEM_BUILD_NUMBER";
inline constexpr std::string_view _machine_serial_number = "MACHINE_SERIAL_NUMBER";
inline constexpr std::string_view _machine_serial_name = "MACHINE_SERIAL_NAME";
inline constexpr std::string_view _stunnel_idle_timeout = "STUNNEL_IDLE_TIMEOUT";
inline constexpr std::string_view _stunnel_legacy = "STUNNEL_LEGACY";

// Inventory.Missing_inventory_key("<key>")
class Missing_inventory_key : public Exn {
 public:
  explicit Missing_inventory_key(std::string key);
};

// Inventory.Invalid_inventory_entry("<key>"): a key or value that update or
// remove refuses (see valid_key and round_trips).
class Invalid_inventory_entry : public Exn {
 public:
  explicit Invalid_inventory_entry(std::string key);
};

namespace config {
// Where the file is when nothing else sets it.
inline constexpr std::string_view default_inventory_filename = "/etc/brel-inventory";
}  // namespace config

Setting<std::string>& inventory_filename();

using entry = std::pair<std::string, std::string>;

// Raises Missing_inventory_key when the key has no value and no default is given.
std::string lookup(std::string_view key, std::optional<std::string> default_value = std::nullopt);
// Raises Invalid_inventory_entry before touching the file unless
// round_trips(key, value); q4::Unix_error naming the directory when its lock
// cannot be had (it cannot be opened, or flock fails).
void update(std::string_view key, std::string_view value);
// Raises Invalid_inventory_entry before touching the file unless valid_key(key).
void remove(std::string_view key);
void read_inventory();
void reread_inventory();

std::optional<entry> parse_inventory_entry(std::string_view line);
// Lines "KEY='value'\n" in the reverse of the list's order.
std::string string_of_table(const std::vector<entry>& pairs);
std::vector<entry> minimum_default_entries();
// False for a key holding a newline, a carriage return or "=", or beginning
// or ending with white space (blank, tab, newline, carriage return, form feed).
bool valid_key(std::string_view key);
// True for a valid key and a value without newline or carriage return that
// neither begins nor ends with white space: "KEY='value'" then reads back as
// exactly (key, value).
bool round_trips(std::string_view key, std::string_view value);

}  // namespace q4::inventory
