// The stand-in daemon under its limits: conversations that cannot get a
// thread, and conversations that never reach their Exec.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/numbers.h"
#include "forkexec/lib/fecomms.h"
#include "forkexec/lib/forkhelpers.h"
#include "forkexec/testing/launch.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/failure.h"
#include "testing/setting_guard.h"
#include "testing/temp_dir.h"

namespace q4::forker_stand_in {
namespace {

using unixext::Fd;

// Blocks until fd is readable or hung up (at most ten seconds).
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

// True once the daemon has closed the conversation on its side.
bool closed_by_daemon(int fd) {
  if (!readable(fd)) return false;
  try {
    (void)fecomms::read_raw_rpc(fd);
    return false;
  } catch (const End_of_file&) {
    return true;
  }
}

// Processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (const dirent* e = ::readdir(d)) {
    const auto pid = parse_int(e->d_name);
    if (!pid) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(d);
  return out;
}

// One conversation driven by hand.
class Conversation {
 public:
  explicit Conversation(const Process& daemon) : conn_(fecomms::open_unix_domain_sock_client(daemon.socket_path())) {}
  int fd() const { return conn_.get(); }
  // Setup for cmdargs without descriptors; gives the descriptor socket's path.
  std::string setup(std::vector<std::string> cmdargs, bool syslog = false) {
    fe::setup_cmd c;
    c.cmdargs = std::move(cmdargs);
    c.syslog_stdout = {syslog, std::nullopt};
    fecomms::write_raw_rpc(conn_.get(), fe::Setup{c});
    return std::get<fe::Setup_response>(fecomms::read_raw_rpc(conn_.get())).response.fd_sock_path;
  }
  // Reaches the descriptor socket and sends Exec.
  void exec(const std::string& fd_sock_path) {
    fd_sock_ = fecomms::open_unix_domain_sock_client(fd_sock_path);
    fecomms::write_raw_rpc(conn_.get(), fe::Exec{});
  }

 private:
  Fd conn_, fd_sock_;
};

class StandIn : public test::TempDir {
 protected:
  // Points the client at the daemon, its log files in `dir`.
  void use(const Process& daemon) {
    socket_ = std::make_unique<test::SettingGuard<std::string>>(forkhelpers::main_socket(), daemon.socket_path());
    logs_ = std::make_unique<test::SettingGuard<std::string>>(forkhelpers::log_directory(), dir);
  }
  // How a command run through the daemon ends: "no failure" or what it raised.
  static std::string outcome(const std::string& cmd, const std::vector<std::string>& args, bool syslog = false) {
    forkhelpers::Command_options o;
    if (syslog) o.syslog = forkhelpers::Syslog_with_key{"q4-forker-test"};
    return test::raised_text([&] { (void)forkhelpers::execute_command_get_output(cmd, args, o); });
  }
  // Runs a syslog-relayed command that ends at once, leaving behind a
  // process that holds the relay's pipe, so the relay outlives its
  // conversation. That process is killed when the test ends.
  void hold_a_relay() {
    forkhelpers::Command_options o;
    o.syslog = forkhelpers::Syslog_with_key{"q4-forker-test"};
    const auto [out, err] = forkhelpers::execute_command_get_output("/bin/sh", {"-c", "sleep 60 & echo $! >&2"}, o);
    holder_ = static_cast<pid_t>(int_of_string(err.substr(0, err.find('\n'))));
  }
  void TearDown() override {
    if (holder_ > 0) ::kill(holder_, SIGKILL);
  }

 private:
  std::unique_ptr<test::SettingGuard<std::string>> socket_, logs_;
  pid_t holder_ = -1;
};

const fe::ferpc refusal = fe::Cancel{};
const std::string refused_text = "Failure(\"Forking executioner refused the command\")";

// A conversation that gets no thread is answered with a refusal, which the
// client reports as such; the one in flight goes on to its end.
TEST_F(StandIn, ConversationWithoutAThreadIsRefusedAndServiceGoesOn) {
  Process daemon(Q4_FORKER_BIN, path("main"), {"--max-threads", "1"});
  use(daemon);
  Conversation first(daemon);  // holds the only thread, idle
  Conversation second(daemon);
  ASSERT_TRUE(readable(second.fd()));
  EXPECT_EQ(fecomms::read_raw_rpc(second.fd()), refusal);
  EXPECT_EQ(outcome("/bin/true", {}), refused_text);

  first.exec(first.setup({"/bin/true"}));
  const auto execed = std::get<fe::Execed>(fecomms::read_raw_rpc(first.fd()));
  EXPECT_TRUE(forkhelpers::is_process_id(execed.pid));
  EXPECT_EQ(fecomms::read_raw_rpc(first.fd()), fe::ferpc(fe::Finished{fe::Wexited{0}}));
}

// A refused command reads as the refusal whatever the size of its Setup: the
// daemon takes the client's whole first frame before it closes the
// connection, so a Setup written in many pieces is not cut off by the close.
// What is no frame, or announces more than a frame may hold, is not waited
// for.
TEST_F(StandIn, RefusalReadsAsOneWhateverTheSizeOfTheCommand) {
  Process daemon(Q4_FORKER_BIN, path("main"), {"--max-threads", "1"});
  use(daemon);
  Conversation busy(daemon);  // holds the only thread, idle
  for (const std::size_t size : {std::size_t{20'000}, std::size_t{200'000}, std::size_t{8} << 20}) {
    EXPECT_EQ(outcome("/bin/echo", {std::string(size, 'a')}), refused_text) << size << " bytes";
  }
  for (const std::string header : {"00000000001x", "999999999999"}) {
    Conversation hostile(daemon);
    unixext::really_write_string(hostile.fd(), header);
    ASSERT_TRUE(readable(hostile.fd()));
    EXPECT_EQ(fecomms::read_raw_rpc(hostile.fd()), refusal) << header;
    EXPECT_TRUE(closed_by_daemon(hostile.fd())) << header;
  }
}

// While 64 refused connections wait for their clients' first frames, no
// further connection is taken: none of them is closed before its client has
// written, and a connection waiting its turn is answered once one is done.
TEST_F(StandIn, HeldRefusalsWaitForTheirClientsFirstFrames) {
  Process daemon(Q4_FORKER_BIN, path("main"), {"--max-threads", "1"});
  Conversation busy(daemon);  // holds the only thread, idle
  std::vector<std::unique_ptr<Conversation>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Conversation>(daemon));
    ASSERT_TRUE(readable(held.back()->fd())) << "connection " << i;
  }
  Conversation waiting(daemon);
  // Taking it would close the oldest held connection; such a daemon does so
  // at once, which half a second shows.
  pollfd oldest{held.front()->fd(), POLLRDHUP, 0};
  EXPECT_EQ(::poll(&oldest, 1, 500), 0) << "the oldest held connection was closed";

  fe::setup_cmd c;
  c.cmdargs = {"/bin/true"};
  for (std::size_t i = 0; i < held.size(); ++i) {
    const int fd = held[i]->fd();
    try {
      fecomms::write_raw_rpc(fd, fe::Setup{c});
      EXPECT_EQ(fecomms::read_raw_rpc(fd), refusal) << "connection " << i;
    } catch (const Exn& e) {
      ADD_FAILURE() << "connection " << i << ": " << exn_text(e);
    }
  }
  ASSERT_TRUE(readable(waiting.fd()));
  EXPECT_EQ(fecomms::read_raw_rpc(waiting.fd()), refusal);
}

// A conversation gives its thread back before its last answer, so commands
// run one after another never find the only thread still taken.
TEST_F(StandIn, CommandsOneAfterAnotherUnderOneThread) {
  Process daemon(Q4_FORKER_BIN, path("main"), {"--max-threads", "1"});
  use(daemon);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(outcome("/bin/true", {}), "no failure") << "command " << i;
}

// A relay that outlives its conversation takes no conversation thread.
TEST_F(StandIn, RelayOutlivingItsConversationLeavesTheConversationThreadsFree) {
  Process daemon(Q4_FORKER_BIN, path("main"), {"--max-threads", "2"});
  use(daemon);
  hold_a_relay();
  EXPECT_EQ(outcome("/bin/true", {}, true), "no failure");
  EXPECT_EQ(outcome("/bin/true", {}), "no failure");
}

// Relays have a limit of their own: a relayed conversation that cannot have
// one is refused in answer to its Setup, before any child is started; the
// others are served.
TEST_F(StandIn, RelayedConversationWithoutARelayIsRefusedBeforeTheChild) {
  Process daemon(Q4_FORKER_BIN, path("main"), {"--max-threads", "1"});
  use(daemon);
  hold_a_relay();
  Conversation relayed(daemon);
  fe::setup_cmd c;
  c.cmdargs = {"/bin/sleep", "60"};
  c.syslog_stdout = {true, std::nullopt};
  fecomms::write_raw_rpc(relayed.fd(), fe::Setup{c});
  ASSERT_TRUE(readable(relayed.fd()));
  EXPECT_EQ(fecomms::read_raw_rpc(relayed.fd()), refusal);
  EXPECT_TRUE(closed_by_daemon(relayed.fd()));
  EXPECT_EQ(children_of(daemon.pid()), std::vector<pid_t>{});

  EXPECT_EQ(outcome("/bin/true", {}, true), refused_text);
  EXPECT_EQ(outcome("/bin/true", {}), "no failure");
}

// A conversation that has not reached its Exec within the set-up time is
// closed, wherever it stopped; the daemon serves on.
TEST_F(StandIn, SetupPhaseIsBounded) {
  Process daemon(Q4_FORKER_BIN, path("main"), {"--setup-timeout", "0.2"});
  const std::vector<std::pair<std::string, std::function<void(Conversation&)>>> stops = {
      {"nothing sent", [](Conversation&) {}},
      {"half a frame", [](Conversation& c) { unixext::really_write_string(c.fd(), "000000000006\"Ex"); }},
      {"descriptor socket never reached", [](Conversation& c) { (void)c.setup({"/bin/true"}); }},
      {"no Exec",
       [](Conversation& c) {
         const std::string fd_sock = c.setup({"/bin/true"});
         const Fd reached = fecomms::open_unix_domain_sock_client(fd_sock);
         unixext::really_write_string(c.fd(), "000000000006\"Ex");
         EXPECT_TRUE(closed_by_daemon(c.fd()));
       }},
  };
  for (const auto& [name, stop] : stops) {
    Conversation c(daemon);
    stop(c);
    EXPECT_TRUE(closed_by_daemon(c.fd())) << name;
  }
  use(daemon);
  EXPECT_EQ(forkhelpers::execute_command_get_output("/bin/echo", {"served"}).first, "served\n");
}

}  // namespace
}  // namespace q4::forker_stand_in
