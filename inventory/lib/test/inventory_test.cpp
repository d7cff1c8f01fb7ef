#include "inventory/lib/inventory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "stdext/lib/sarn-stdext-unix/files.h"
#include "testing/child.h"
#include "testing/setting_guard.h"
#include "testing/temp_dir.h"
#include "uuid/lib/uuid.h"

namespace q4::inventory {
namespace {

class Inventory : public q4::test::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    file = path("inventory");
    inventory_filename().set(file);
  }
  void write(const std::string& text) {
    unixext::write_string_to_file(file, text);
    reread_inventory();
  }
  std::string contents() { return unixext::string_of_file(file); }
  q4::test::SettingGuard<std::string> restore_{inventory_filename()};
  std::string file;
};

// Forks `n` children that start together once all are forked; child i
// exits 0 when body(i) returns true. Gives how many did so within 20 s.
int run_together(int n, const std::function<bool(int)>& body) {
  int gate[2];
  if (::pipe(gate) != 0) return -1;
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) > 0) {
      }
      bool ok = false;
      try {
        ok = body(i);
      } catch (...) {
      }
      ::_exit(ok ? 0 : 1);
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // all start at once
  return q4::test::reap_children(children, 20);
}

// Another process holding the exclusive flock of a directory, as an updater
// does, until release() or for 30 s at most.
class Dir_lock_holder {
 public:
  explicit Dir_lock_holder(const std::string& dir) {
    if (::pipe(held_) != 0 || ::pipe(release_) != 0 || ::pipe(released_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      [[maybe_unused]] auto w = ::write(held_[1], "H", 1);
      ::close(release_[1]);
      pollfd p{release_[0], POLLIN, 0};
      ::poll(&p, 1, 30'000);
      w = ::write(released_[1], "R", 1);  // before the exit lets the lock go
      ::_exit(0);
    }
    ::close(held_[1]);
    ::close(released_[1]);
    held_[1] = released_[1] = -1;
  }
  ~Dir_lock_holder() {
    release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    for (int fd : {held_[0], release_[0], released_[0]}) ::close(fd);
  }
  // Whether the lock is held, waited for up to 30 s.
  bool holding() const {
    pollfd p{held_[0], POLLIN, 0};
    return pid_ > 0 && ::poll(&p, 1, 30'000) == 1 && (p.revents & POLLIN);
  }
  // Whether the child has let the lock go, or is about to.
  bool let_go() const {
    pollfd p{released_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  pid_t pid() const { return pid_; }
  void release() {
    if (release_[1] >= 0) ::close(release_[1]);
    release_[1] = -1;
  }

 private:
  pid_t pid_ = -1;
  int held_[2] = {-1, -1}, release_[2] = {-1, -1}, released_[2] = {-1, -1};
};

// Whether a thread of process `pid` waits for a flock of the file with inode
// `ino` that process `holder` holds, by /proc/locks; nullopt when the kernel
// does not list the holder's lock there.
std::optional<bool> waits_for_flock(pid_t pid, pid_t holder, ino_t ino) {
  std::istringstream lines(q4::test::slurp("/proc/locks"));
  const std::string inode = ":" + std::to_string(ino);
  bool held = false, waits = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string number, kind, advisory, mode, who, file;
    words >> number >> kind;
    const bool waiter = kind == "->";
    if (waiter) words >> kind;
    words >> advisory >> mode >> who >> file;
    if (kind != "FLOCK" || !file.ends_with(inode)) continue;
    held = held || (!waiter && who == std::to_string(holder));
    waits = waits || (waiter && who == std::to_string(pid));
  }
  if (!held) return std::nullopt;
  return waits;
}

TEST(InventoryEntries, ParseTable) {
  struct Case {
    std::string line;
    std::optional<entry> want;
  } cases[] = {
      {"A='x'", entry{"A", "x"}},       {"A=x", entry{"A", "x"}},          {"A='x", entry{"A", "'x"}},
      {"A=a=b", entry{"A", "a=b"}},     {"A= 'x' ", entry{"A", "'x'"}},    {" A=x", entry{" A", "x"}},
      {"# COMMENT=1", entry{"# COMMENT", "1"}}, {"A=''", entry{"A", ""}},   {"A='it's'", entry{"A", "it's"}},
      {"no equals", std::nullopt},      {"A=' x\t'", entry{"A", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_inventory_entry(c.line), c.want) << c.line;
}

TEST(InventoryEntries, WhatDoesNotReadBackIsRefused) {
  EXPECT_TRUE(round_trips("A", "it's"));
  EXPECT_TRUE(round_trips("A", ""));
  EXPECT_TRUE(round_trips("A", "a=b c"));
  EXPECT_TRUE(round_trips("# A", "x\ty"));
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"A", "x\nB='y"}, {"A", "x\r"}, {"A", " x"}, {"A", "x\t"}, {"A\nB", "x"}, {"A=B", "x"}, {"A", "\n"},
           {"A", "x\ry"}, {"A\rB", "x"}, {" A", "x"}, {"A\f", "x"}, {"A", "\fx"}})
    EXPECT_FALSE(round_trips(k, v)) << k << " " << v;
  EXPECT_TRUE(valid_key("A B"));
  for (const char* k : {"A\nB", "A\rB", "A=B", " A", "A\t"}) EXPECT_FALSE(valid_key(k)) << k;
}

TEST_F(Inventory, MissingFileIsCreatedWithDefaults) {
  reread_inventory();
  EXPECT_EQ(lookup("BUILD_NUMBER"), "0");
  std::vector<std::string> lines = unixext::read_lines(file);
  ASSERT_EQ(lines.size(), 5u);
  const char* order[] = {"BUILD_NUMBER", "MANAGEMENT_ADDRESS_TYPE", "MANAGEMENT_INTERFACE", "CONTROL_DOMAIN_UUID",
                         "INSTALLATION_UUID"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(lines[i].starts_with(std::string(order[i]) + "='")) << lines[i];
  EXPECT_EQ(lines[1], "MANAGEMENT_ADDRESS_TYPE='IPv4'");
  EXPECT_EQ(lines[2], "MANAGEMENT_INTERFACE=''");
  std::string control = lookup("CONTROL_DOMAIN_UUID"), installation = lookup("INSTALLATION_UUID");
  EXPECT_TRUE(uuid::is_uuid(control));
  EXPECT_TRUE(uuid::is_uuid(installation));
  EXPECT_NE(control, installation);
}

// A link whose target is gone counts as a missing file: the file of defaults
// takes its place.
TEST_F(Inventory, ADanglingLinkIsReplacedByTheDefaults) {
  ASSERT_EQ(::symlink(path("gone").c_str(), file.c_str()), 0);
  reread_inventory();
  EXPECT_EQ(lookup("BUILD_NUMBER"), "0");
  EXPECT_EQ(unixext::read_lines(file).size(), 5u);
}

TEST_F(Inventory, LookupsDefaultsAndMissingKeys) {
  write("A='1'\nB=2\n");
  EXPECT_EQ(lookup("A"), "1");
  EXPECT_EQ(lookup("C", "dflt"), "dflt");
  EXPECT_THROW(lookup("C"), Missing_inventory_key);
  EXPECT_EQ(contents(), "A='1'\nB=2\n");
  try {
    lookup("C");
  } catch (const Missing_inventory_key& e) {
    EXPECT_EQ(exn_text(e), "Inventory.Missing_inventory_key(\"C\")");
  }
}

TEST_F(Inventory, LaterLinesHideEarlierOnesUntilRemoved) {
  write("K='old'\nX='1'\nK='new'\n");
  EXPECT_EQ(lookup("K"), "new");
  remove("K");
  EXPECT_EQ(lookup("K"), "old");
  reread_inventory();
  EXPECT_EQ(lookup("K"), "old");
  EXPECT_EQ(lookup("X"), "1");
}

TEST_F(Inventory, UpdateKeepsOtherKeysAndRoundTripsQuotes) {
  write("A='1'\nB='2'\n");
  update("B", "it's 3");
  update("C", "x=y");
  unixext::write_string_to_file(file, contents() + "D='4'\n");  // another writer
  update("A", "one");
  reread_inventory();
  EXPECT_EQ(lookup("A"), "one");
  EXPECT_EQ(lookup("B"), "it's 3");
  EXPECT_EQ(lookup("C"), "x=y");
  EXPECT_EQ(lookup("D"), "4");
}

TEST_F(Inventory, RefusedValuesLeaveTheFileAlone) {
  write("A='1'\n");
  EXPECT_THROW(update("A", "x'\nINSTALLATION_UUID='evil"), Invalid_inventory_entry);
  EXPECT_THROW(update("B\nC", "x"), Invalid_inventory_entry);
  EXPECT_THROW(update("A", "trailing "), Invalid_inventory_entry);
  EXPECT_THROW(update("A", "x\ry"), Invalid_inventory_entry);
  EXPECT_THROW(remove("A\nB"), Invalid_inventory_entry);
  EXPECT_THROW(remove("A=1"), Invalid_inventory_entry);
  EXPECT_THROW(remove(" A"), Invalid_inventory_entry);
  EXPECT_EQ(contents(), "A='1'\n");
  EXPECT_EQ(lookup("A"), "1");
}

TEST_F(Inventory, ConcurrentUpdatesAllLand) {
  write("");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      for (int j = 0; j < 10; ++j) update("K" + std::to_string(i), std::to_string(j));
    });
  for (auto& t : threads) t.join();
  reread_inventory();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lookup("K" + std::to_string(i)), "9");
}

// Processes that start together on a missing file, or on a link whose
// target is gone, all end up with the entries of the one file that is there:
// none replaces what another created.
TEST_F(Inventory, ProcessesCreatingTheFileTogetherAllKeepItsUuid) {
  constexpr int kProcesses = 8;
  for (int round = 0; round < 4 + 32; ++round) {
    ::unlink(file.c_str());
    if (round >= 4) {
      ASSERT_EQ(::symlink(path("gone").c_str(), file.c_str()), 0);
    }
    int answers[2];
    ASSERT_EQ(::pipe(answers), 0);
    EXPECT_EQ(run_together(kProcesses,
                           [&](int) {
                             std::string uuid = "error";
                             try {
                               reread_inventory();
                               uuid = lookup(_installation_uuid);
                             } catch (...) {
                             }
                             uuid.resize(36, ' ');
                             return ::write(answers[1], uuid.data(), uuid.size()) == 36;  // atomic: under PIPE_BUF
                           }),
              kProcesses);
    ::close(answers[1]);
    reread_inventory();
    const std::string kept = lookup(_installation_uuid);
    char buf[36];
    int seen = 0;
    while (unixext::read_once(answers[0], buf, sizeof buf, unixext::On_eintr::retry) == sizeof buf) {
      EXPECT_EQ(std::string(buf, sizeof buf), kept) << "round " << round;
      ++seen;
    }
    ::close(answers[0]);
    EXPECT_EQ(seen, kProcesses);
    EXPECT_EQ(unixext::read_lines(file).size(), 5u);
  }
}

// Processes updating their own keys at once, on a missing file, a link whose
// target is gone or a file that is there, each keep the others' keys: every
// update reads, changes and renames under one lock of the directory.
TEST_F(Inventory, ProcessesUpdatingTogetherKeepEachOthersKeys) {
  constexpr int kProcesses = 16;
  enum class Start { missing, dangling, existing };
  for (int round = 0; round < 5; ++round) {
    for (Start start : {Start::missing, Start::dangling, Start::existing}) {
      SCOPED_TRACE("round " + std::to_string(round) + " start " + std::to_string(static_cast<int>(start)));
      ::unlink(file.c_str());
      if (start == Start::dangling) {
        ASSERT_EQ(::symlink(path("gone").c_str(), file.c_str()), 0);
      }
      if (start == Start::existing) unixext::write_string_to_file(file, "KEPT='yes'\n");
      EXPECT_EQ(run_together(kProcesses,
                             [&](int i) {
                               update("K" + std::to_string(i), std::to_string(round));
                               return true;
                             }),
                kProcesses);
      reread_inventory();
      int kept = 0;
      for (int i = 0; i < kProcesses; ++i) kept += lookup("K" + std::to_string(i), "") == std::to_string(round);
      EXPECT_EQ(kept, kProcesses);
      if (start == Start::existing) {
        EXPECT_EQ(lookup("KEPT", ""), "yes");
        EXPECT_EQ(unixext::read_lines(file).size(), 1u + kProcesses);
      } else {
        EXPECT_TRUE(uuid::is_uuid(lookup(_installation_uuid, "")));
        EXPECT_EQ(unixext::read_lines(file).size(), 5u + kProcesses);
      }
    }
  }
}

// While another process holds the directory's lock, a thread of this process
// waits in update, or in a read that must replace a link whose target is gone;
// lookups of the table already loaded answer meanwhile, from what was last
// read.
TEST_F(Inventory, LookupsDoNotWaitForAnotherProcessesLock) {
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  struct Waiter {
    const char* name;
    std::function<void()> wait_in;
    const char* key;  // and its value once the waiter is done
    const char* value;
  };
  const Waiter waiters[] = {
      {"update", [] { update("B", "2"); }, "B", "2"},
      {"reread of a dangling link",
       [this] {
         ::unlink(file.c_str());
         if (::symlink(path("gone").c_str(), file.c_str()) == 0) reread_inventory();
       },
       "MANAGEMENT_ADDRESS_TYPE", "IPv4"},
  };
  for (const auto& w : waiters) {
    SCOPED_TRACE(w.name);
    write("A='1'\n");
    ASSERT_EQ(lookup("A"), "1");
    Dir_lock_holder other(dir);
    ASSERT_TRUE(other.holding());
    std::atomic<bool> done{false};
    std::jthread waiter([&] {
      try {
        w.wait_in();
      } catch (...) {
      }
      done = true;
    });
    std::optional<bool> waiting;
    q4::test::wait_until(
        [&] {
          waiting = waits_for_flock(::getpid(), other.pid(), st.st_ino);
          return waiting != false || done;
        },
        20);
    if (!waiting) {
      other.release();
      waiter.join();
      GTEST_SKIP() << "/proc/locks does not list the directory's lock";
    }
    EXPECT_TRUE(*waiting) << "the thread did not wait for the lock";
    EXPECT_EQ(lookup("A", "(none)"), "1");
    EXPECT_EQ(lookup(w.key, "(none yet)"), "(none yet)");
    EXPECT_FALSE(other.let_go()) << "the lookup waited for the other process";
    EXPECT_FALSE(done);
    other.release();
    waiter.join();
    EXPECT_EQ(lookup(w.key, ""), w.value);
  }
}

// An update or remove whose write fails (the file-size limit, which binds
// root too) raises and leaves both the file and the table as they were.
TEST_F(Inventory, FailedWritesChangeNeitherFileNorTable) {
  const std::string before = "KEEP='" + std::string(100, 'k') + "'\nGONE='1'\n";
  write(before);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // Past the limit a write fails with EFBIG instead of the signal killing.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    bool limited = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (limited) {
      try {
        unixext::write_string_to_file(path("probe"), before);
        limited = false;
      } catch (...) {
      }
    }
    if (!limited) ::_exit(2);
    struct Case {
      const char* name;
      std::function<void()> change;
      const char* key;
      const char* want;  // the key's value after the failure
    };
    const Case cases[] = {
        {"update of a new key", [] { update("NEW", "x"); }, "NEW", "(missing)"},
        {"update of a key there", [] { update("GONE", "2"); }, "GONE", "1"},
        {"remove", [] { remove("GONE"); }, "GONE", "1"},
    };
    std::string faults;
    for (const auto& c : cases) {
      bool raised = false;
      try {
        c.change();
      } catch (...) {
        raised = true;
      }
      if (!raised) faults += std::string(c.name) + ": no exception; ";
      const std::string got = lookup(c.key, "(missing)");
      if (got != c.want) faults += std::string(c.name) + ": " + c.key + " is " + got + "; ";
    }
    [[maybe_unused]] auto w = ::write(report[1], faults.data(), faults.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string faults;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) faults.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no file-size limit makes a write fail here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(faults, "");
  EXPECT_EQ(contents(), before);
}

// Processes removing keys and updating others at once keep every key they
// did not remove: remove reads, changes and renames under the directory's
// lock as update does.
TEST_F(Inventory, ProcessesRemovingTogetherLoseNoOtherKey) {
  constexpr int kProcesses = 16;
  std::string text = "KEPT='yes'\n";
  for (int i = 0; i < kProcesses; ++i) text += "R" + std::to_string(i) + "='r'\n";
  write(text);
  EXPECT_EQ(run_together(kProcesses,
                         [](int i) {
                           if (i % 2 == 0) remove("R" + std::to_string(i));
                           else update("A" + std::to_string(i), "a");
                           return true;
                         }),
            kProcesses);
  reread_inventory();
  EXPECT_EQ(lookup("KEPT", ""), "yes");
  for (int i = 0; i < kProcesses; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(lookup("R" + n, "(removed)"), i % 2 == 0 ? "(removed)" : "r") << i;
    EXPECT_EQ(lookup("A" + n, "(none)"), i % 2 == 1 ? "a" : "(none)") << i;
  }
}

TEST_F(Inventory, UnreadableFileRaisesAndReleasesTheLock) {
  write("A='1'\n");
  inventory_filename().set(path("missing-dir/inventory"));
  EXPECT_THROW(reread_inventory(), q4::Unix_error);
  EXPECT_EQ(lookup("A", "(none)"), "1");  // a failed read leaves the table as it was
  for (const auto& change : std::vector<std::function<void()>>{[] { update("A", "1"); }, [] { remove("A"); }}) {
    try {
      change();
      ADD_FAILURE() << "no exception";
    } catch (const q4::Unix_error& e) {
      EXPECT_NE(exn_text(e).find(path("missing-dir")), std::string::npos) << exn_text(e);
    }
  }
  inventory_filename().set(file);
  write("A='1'\n");
  EXPECT_EQ(lookup("A"), "1");
}

// A detached thread still looking keys up while the program exits finds the
// table and the file name intact.
using InventoryDeathTest = Inventory;
TEST_F(InventoryDeathTest, LookupsWhileTheProgramExits) {
  write("A='1'\n");
  EXPECT_EXIT(
      {
        ::alarm(10);
        auto* looked_up = new std::atomic<bool>(false);
        std::thread([looked_up] {
          for (;;) {
            if (lookup("A") != "1" || inventory_filename().get().empty()) std::abort();
            looked_up->store(true);
          }
        }).detach();
        while (!looked_up->load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace q4::inventory
