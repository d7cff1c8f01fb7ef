#include "inventory/lib/inventory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <optional>

#include "base/defer.h"
#include "base/syscall.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/filenameext.h"
#include "stdext/lib/sarn-stdext-unix/files.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "uuid/lib/uuidv4.h"

namespace q4::inventory {

namespace {

// Three locks, always taken in this order: `io`, the directory's flock
// (Dir_lock), `lock`. `lock` guards the table and is held only to look it up or
// to put in what was read; the file is read and written outside it, so that no
// lookup of a loaded table waits for the file or for another process.
struct Table {
  // Makes this process's reads and writes of the file one at a time, so that
  // the table takes their results in the order the file went through them.
  std::mutex io;
  std::mutex lock;
  bool loaded = false;
  // Bindings in file order; the last binding of a key is the visible one.
  std::vector<entry> bindings;
};

// Never destroyed: detached threads look keys up while the process exits.
Table& table() {
  static auto* t = new Table;
  return *t;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<entry>::iterator visible(std::vector<entry>& b, std::string_view key) {
  for (auto it = b.end(); it != b.begin();) {
    --it;
    if (it->first == key) return it;
  }
  return b.end();
}

// An exclusive flock of the directory that holds path, released when the
// value goes away. A busy lock is waited for; only a directory that cannot be
// opened or locked at all raises, naming the directory.
class Dir_lock {
 public:
  explicit Dir_lock(const std::string& path) {
    const std::string dir = filenameext::dirname(path);
    fd_ = unixext::Fd(
        check_syscall("open", dir, [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    check_syscall("flock", dir, [&] { return ::flock(fd_.get(), LOCK_EX); });
  }
  // Unlocked before the close: a child forked meanwhile by another thread
  // shares the descriptor's lock until it closes its copy, or execs.
  ~Dir_lock() { ::flock(fd_.get(), LOCK_UN); }
  Dir_lock(const Dir_lock&) = delete;
  Dir_lock& operator=(const Dir_lock&) = delete;

 private:
  unixext::Fd fd_;
};

// Puts a file of default entries at path unless one is there, never
// replacing one: processes that find the file missing together all read the
// one file that the first of them linked into place. `held` is the lock of
// path's directory when the caller holds it already (update and remove): a
// second flock on another descriptor of the directory would wait for it.
void create_if_missing(const std::string& path, const Dir_lock* held) {
  if (unixext::file_exists(path)) return;
  const std::string tmp = filenameext::temp_file_in_dir(path);
  auto drop = defer([&] { unixext::unlink_safe(tmp); });
  check_syscall("chmod", tmp, [&] { return ::chmod(tmp.c_str(), 0644); });
  const int fd = check_syscall("open", tmp, [&] { return ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC); });
  auto close_on_failure = defer([fd] { ::close(fd); });
  unixext::write_all(fd, string_of_table(minimum_default_entries()));
  close_on_failure.cancel();
  if (::close(fd) != 0) throw Unix_error(errno, "close", tmp);
  if (retry_eintr([&] { return ::link(tmp.c_str(), path.c_str()); }) == 0) return;
  if (errno != EEXIST) throw Unix_error(errno, "link", path);
  // A link whose target is gone stands at the path: it is replaced, as a
  // missing file would be, instead of failing every later read. Processes
  // that find it together take turns under a lock on the directory, so that
  // only the first replaces it and the others read the file it put there.
  const auto dangling = [&] {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  if (!dangling()) return;
  std::optional<Dir_lock> own;
  if (held == nullptr) own.emplace(path);
  if (dangling()) check_syscall("rename", path, [&] { return ::rename(tmp.c_str(), path.c_str()); });
}

// The file's bindings, in file order; `held` is the lock of path's directory
// when the caller holds it. The caller holds no lock of the table.
std::vector<entry> read_file(const std::string& path, const Dir_lock* held = nullptr) {
  create_if_missing(path, held);
  std::vector<entry> out;
  unixext::file_lines_iter(
      [&](const std::string& line) {
        if (auto e = parse_inventory_entry(line)) out.push_back(std::move(*e));
      },
      path);
  return out;
}

// Caller holds the lock of path's directory. Lines come out in table order.
void write_file(const std::string& path, const std::vector<entry>& bindings) {
  std::vector<entry> reversed(bindings.rbegin(), bindings.rend());
  unixext::write_bytes_to_file(path, string_of_table(reversed));
}

// The table becomes `bindings`, read from the file or just written to it.
void install(Table& t, std::vector<entry>&& bindings) {
  std::lock_guard<std::mutex> guard(t.lock);
  t.bindings = std::move(bindings);
  t.loaded = true;
}

// Reads the file under the directory's lock, lets `change` change what was
// read, writes it back and only then puts it in the table: a change that does
// not reach the file does not reach the table either.
template <class F>
void rewrite(F&& change) {
  Table& t = table();
  std::lock_guard<std::mutex> io(t.io);
  const std::string path = inventory_filename().get();
  // Other processes change the file too: the directory's lock is held from
  // the read to the rename, so that none of them writes in between. It may be
  // waited for long; only the file's other users in this process wait too.
  const Dir_lock dir_lock(path);
  std::vector<entry> bindings = read_file(path, &dir_lock);
  change(bindings);
  write_file(path, bindings);
  install(t, std::move(bindings));
}

bool has_line_break(std::string_view s) { return s.find_first_of("\n\r") != std::string_view::npos; }

bool trimmed(std::string_view s) { return s.empty() || (!is_space(s.front()) && !is_space(s.back())); }

void check_key(std::string_view key) {
  if (!valid_key(key)) throw Invalid_inventory_entry(std::string(key));
}

}  // namespace

Missing_inventory_key::Missing_inventory_key(std::string key)
    : Exn("Inventory.Missing_inventory_key", {ExnArg::text(std::move(key))}) {}

Invalid_inventory_entry::Invalid_inventory_entry(std::string key)
    : Exn("Inventory.Invalid_inventory_entry", {ExnArg::text(std::move(key))}) {}

Setting<std::string>& inventory_filename() {
  static auto* cell = new Setting<std::string>{std::string(config::default_inventory_filename)};  // outlives exit
  return *cell;
}

std::string lookup(std::string_view key, std::optional<std::string> default_value) {
  Table& t = table();
  const auto find = [&]() -> std::string {
    auto it = visible(t.bindings, key);
    if (it != t.bindings.end()) return it->second;
    if (default_value) return *default_value;
    throw Missing_inventory_key(std::string(key));
  };
  {
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.loaded) return find();
  }
  // The first lookup reads the file outside the table's lock: making the file,
  // or replacing a link whose target is gone, may wait for the directory's
  // lock. A table that another operation put in meanwhile is kept: it holds
  // the file as that operation read or wrote it.
  std::vector<entry> bindings = read_file(inventory_filename().get());
  std::lock_guard<std::mutex> guard(t.lock);
  if (!t.loaded) {
    t.bindings = std::move(bindings);
    t.loaded = true;
  }
  return find();
}

void update(std::string_view key, std::string_view value) {
  if (!round_trips(key, value)) throw Invalid_inventory_entry(std::string(key));
  rewrite([&](std::vector<entry>& bindings) {
    auto it = visible(bindings, key);
    if (it != bindings.end()) it->second = std::string(value);
    else bindings.emplace_back(std::string(key), std::string(value));
  });
}

void remove(std::string_view key) {
  check_key(key);
  rewrite([&](std::vector<entry>& bindings) {
    auto it = visible(bindings, key);
    if (it != bindings.end()) bindings.erase(it);
  });
}

void read_inventory() {
  Table& t = table();
  std::lock_guard<std::mutex> io(t.io);
  std::vector<entry> bindings = read_file(inventory_filename().get());
  std::lock_guard<std::mutex> guard(t.lock);
  t.bindings.reserve(t.bindings.size() + bindings.size());  // the only step that may fail
  std::move(bindings.begin(), bindings.end(), std::back_inserter(t.bindings));
  t.loaded = true;
}

void reread_inventory() {
  Table& t = table();
  std::lock_guard<std::mutex> io(t.io);
  install(t, read_file(inventory_filename().get()));
}

std::optional<entry> parse_inventory_entry(std::string_view line) {
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(eq + 1);
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  return entry{std::string(line.substr(0, eq)), std::string(value)};
}

std::string string_of_table(const std::vector<entry>& pairs) {
  std::string out;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) out += it->first + "='" + it->second + "'\n";
  return out;
}

std::vector<entry> minimum_default_entries() {
  return {{std::string(_installation_uuid), uuidv4::make()},
          {std::string(_control_domain_uuid), uuidv4::make()},
          {std::string(_management_interface), ""},
          {std::string(_management_address_type), "IPv4"},
          {std::string(_build_number), "0"}};
}

bool valid_key(std::string_view key) {
  return !has_line_break(key) && key.find('=') == std::string_view::npos && trimmed(key);
}

bool round_trips(std::string_view key, std::string_view value) {
  return valid_key(key) && !has_line_break(value) && trimmed(value);
}

}  // namespace q4::inventory
