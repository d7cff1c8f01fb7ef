#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "brel-idl/lib/brel_client.h"
#include "brel-idl/lib/brel_service.h"
#include "brel-idl/lib/test/capture.h"
#include "inventory/lib/inventory.h"
#include "testing/temp_directory.h"

namespace q4::brel_service {
namespace {

using Pair = std::optional<std::pair<std::string, std::string>>;

TEST(ParseLine, Table) {
  struct Case {
    std::string line;
    Pair want;
  } cases[] = {
      {"key = 'a b' # note", Pair({"key", "a b"})},
      {"a b = c", Pair({"b", "c"})},
      {"k=\"x#y\"", Pair({"k", "\"x"})},
      {"k='x\"", Pair({"k", "'x\""})},
      {"k=\"'", Pair({"k", "\"'"})},
      {"k='", Pair({"k", "'"})},
      {"key=", Pair({"key", ""})},
      {"k\t=\tv \t", Pair({"k", "v"})},
      {"k \\= \\v", Pair({"k", "v"})},
      {"k=v\r", Pair({"k", "v\r"})},
      {"k=a=b", Pair({"k", "a=b"})},
      {"  # k=v", std::nullopt},
      {"", std::nullopt},
      {"no equals sign", std::nullopt},
      {"=v", std::nullopt},
      {"k\xff=\xfe", Pair({"k\xff", "\xfe"})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line), c.want) << c.line;
}

TEST(Helpers, SplitKeepsEmptyPieces) {
  EXPECT_EQ(split_c(':', ""), std::vector<std::string>{""});
  EXPECT_EQ(split_c(':', "a::b:"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split_c(':', "ab"), std::vector<std::string>{"ab"});
}

class Configure : public debug::testing::Logging {
 protected:
  void SetUp() override {
    Logging::SetUp();
    init("/usr/sbin/svc");
    brel_client::use_switch().set(true);
    brel_client::switch_path().set("/var/run/message-switch/sock");
    std::filesystem::create_directory(dir + "/conf.d");
  }
  void TearDown() override { Logging::TearDown(); }
  void file(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
  // Runs configure2 with the files of the temporary directory.
  std::variant<Result<Unit>, Shown> run(std::vector<std::string> args, std::vector<opt> options = {},
                                        std::span<resource> resources = {}) {
    args.insert(args.begin(), {"/usr/sbin/svc", "--config=" + dir + "/svc.conf", "--config-dir=" + dir + "/conf.d"});
    return configure2_eval(args, "svc", "1.2.3", "A sample service.", std::move(options), resources);
  }
  static Result<Unit> result(std::variant<Result<Unit>, Shown> v) {
    EXPECT_TRUE(std::holds_alternative<Result<Unit>>(v));
    return std::get<Result<Unit>>(v);
  }
  // What configuring gave: "ok", "error <message>", or the text of what it raised.
  std::string outcome(std::vector<std::string> args = {}, std::vector<opt> options = {}) {
    try {
      Result<Unit> r = result(run(std::move(args), std::move(options)));
      return r ? "ok" : "error " + r.error();
    } catch (...) {
      return current_exn_text();
    }
  }
  // Whether a line logged since the last look ends with `tail`.
  bool logged(const std::string& tail) {
    std::vector<std::string> lines = this->lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(tail); });
  }
  q4::test::TempDirectory tmp_;
  std::string dir = tmp_.dir();
};

TEST_F(Configure, CommandLineErrors) {
  std::vector<std::vector<std::string>> bad = {
      {"--daemon=yes"},  {"--daemon"},           {"--no-such-option=1"},
      {"positional"},    {"--use-switch=false", "--use-switch=true"},
      {"--use-switch=TRUE"},
      // A missing value: nothing follows, or the next argument is an option.
      {"--pidfile", "--use-switch=false"}, {"--log", "--"}, {"--search-path"},
      {"--daemon=", "--use-switch=false"},
  };
  for (const auto& args : bad) {
    testing::internal::CaptureStderr();
    Result<Unit> r = result(run(args));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value()) << args[0];
    EXPECT_EQ(r.error(), "Failed to parse command-line arguments");
    EXPECT_TRUE(err.starts_with("svc: ")) << err;
  }
}

// "--key=" is the empty value, and the argument after it one of its own.
TEST_F(Configure, EmptyValuesOnTheCommandLine) {
  ASSERT_EQ(outcome({"--pidfile=", "--use-switch=false", "--search-path=", "--daemon=true", "--log", "",
                     "--switch-path", "-s"}),
            "ok");
  EXPECT_EQ(pidfile().get(), "");
  EXPECT_FALSE(brel_client::use_switch().get());
  EXPECT_EQ(search_path().get(), std::vector<std::string>{""});
  EXPECT_TRUE(daemon().get());
  EXPECT_EQ(log_destination().get(), "");
  EXPECT_EQ(brel_client::switch_path().get(), "-s");
  ASSERT_EQ(outcome({"--log="}), "ok");
  EXPECT_EQ(log_destination().get(), "");
}

TEST_F(Configure, IntOptionFromCommandLineIsCheckedByTheParser) {
  auto cell = std::make_shared<Setting<std::int64_t>>(5);
  std::vector<opt> opts = {{"port", kind::Set_int{cell.get()}, [cell] { return std::to_string(cell->get()); }, "Port"}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(result(run({"--port=x"}, opts)).error(), "Failed to parse command-line arguments");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result(run({"--port", "0x10"}, opts)).has_value());
  EXPECT_EQ(cell->get(), 16);
  file("svc.conf", "port = seven\n");
  EXPECT_EQ(result(run({}, opts)).error(), "int_of_string");
}

TEST_F(Configure, FilesOverrideTheCommandLineInOrder) {
  file("svc.conf", "use-switch=true\npidfile=/main\nsearch-path=main\n");
  file("conf.d/10-b", "search-path=b\npidfile=/b\n");
  file("conf.d/2-a", "search-path=a\npidfile=/a  # last one wins\n");
  ASSERT_TRUE(result(run({"--use-switch=false", "--pidfile=/cmdline", "--switch-path", "/s"})).has_value());
  EXPECT_TRUE(brel_client::use_switch().get());
  EXPECT_EQ(brel_client::switch_path().get(), "/s");
  EXPECT_EQ(pidfile().get(), "/a");
  EXPECT_EQ(search_path().get(), (std::vector<std::string>{"a", "b", "main", ""}));
}

TEST_F(Configure, NoFilesLeaveCommandLineValuesAndDumpThem) {
  ASSERT_TRUE(result(run({"--use-switch=false", "--log=stderr", "--inventory=/inv"})).has_value());
  EXPECT_FALSE(brel_client::use_switch().get());
  EXPECT_EQ(inventory::inventory_filename().get(), "/inv");
  std::vector<std::string> lines = this->lines();
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); });
  };
  EXPECT_TRUE(has("use-switch = false (true if the message switch is to be enabled)"));
  EXPECT_TRUE(has("log = stderr (Where to write log messages)"));
  EXPECT_TRUE(has("pidfile = /var/run/svc.pid (Filename to write process PID)"));
}

TEST_F(Configure, ConfigDirLineInMainFileChangesFragmentsRead) {
  std::filesystem::create_directory(dir + "/other.d");
  file("svc.conf", "config-dir=" + dir + "/other.d\n");
  file("conf.d/x", "pidfile=/not-read\n");
  file("other.d/x", "pidfile=/read\n");
  ASSERT_TRUE(result(run({})).has_value());
  EXPECT_EQ(pidfile().get(), "/read");
}

TEST_F(Configure, BadBooleanInFileRaises) {
  file("svc.conf", "daemon=yes\n");
  EXPECT_THROW(run({}), q4::Invalid_argument);
}

// A value that does not convert raises (a boolean) or fails (an integer) as
// documented, after an error line naming the file, the line and the key: a
// fragment saved with CR LF line ends gives "true\r".
TEST_F(Configure, BadValuesNameTheFileLineAndKey) {
  file("conf.d/crlf", "# saved elsewhere\r\nuse-switch=true\r\n");
  EXPECT_EQ(outcome(), "Invalid_argument(\"bool_of_string\")");
  EXPECT_TRUE(logged("] Configuration file " + dir + "/conf.d/crlf, line 2, key use-switch: "
                     "Invalid_argument(\"bool_of_string\")"));
  std::filesystem::remove(dir + "/conf.d/crlf");
  auto cell = std::make_shared<Setting<std::int64_t>>(5);
  std::vector<opt> opts = {{"port", kind::Set_int{cell.get()}, [cell] { return std::to_string(cell->get()); }, "Port"}};
  file("svc.conf", "port = seven\n");
  EXPECT_EQ(outcome({}, opts), "error int_of_string");
  EXPECT_TRUE(logged("] Configuration file " + dir + "/svc.conf, line 1, key port: Failure(\"int_of_string\")"));
}

// Leaves a Unix-domain socket's entry at `path`; 0 or -1 as the calls give.
int bound_socket(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof a.sun_path) return -1;
  std::strcpy(a.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int r = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ::close(fd);
  return r;
}

// The main file or a fragment that is not a regular file is refused at once,
// and named in the log: a FIFO without a writer is not waited on, a link to an
// endless device not read.
TEST_F(Configure, EntriesThatAreNotRegularFilesAreRefusedAtOnce) {
  struct Case {
    std::string name;
    std::function<int(const char*)> make;
    std::string err;
  } cases[] = {
      {"conf.d/pipe", [](const char* p) { return ::mkfifo(p, 0644); }, "EINVAL"},
      {"conf.d/zero", [](const char* p) { return ::symlink("/dev/zero", p); }, "EINVAL"},
      {"conf.d/sub", [](const char* p) { return ::mkdir(p, 0755); }, "EISDIR"},
      {"svc.conf", [](const char* p) { return ::mkfifo(p, 0644); }, "EINVAL"},
      // open refuses a socket itself.
      {"conf.d/sock", bound_socket, "ENXIO"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir + "/conf.d");
    std::filesystem::remove(dir + "/svc.conf");
    std::filesystem::create_directory(dir + "/conf.d");
    const std::string path = dir + "/" + c.name;
    ASSERT_EQ(c.make(path.c_str()), 0) << c.name;
    auto got = std::async(std::launch::async, [&] { return outcome(); });
    if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on " << c.name;
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked reader go
    }
    const std::string want = "Unix_error(" + c.err + ", \"open\", \"" + path + "\")";
    EXPECT_EQ(got.get(), want) << c.name;
    EXPECT_TRUE(logged("] Configuration file " + path + ": " + want)) << c.name;
  }
}

// A line is read up to 64 KiB, far beyond any real one; a longer line, or a
// file of any size without line feeds, is refused after its first 64 KiB.
TEST_F(Configure, LinesAreReadUpTo64KiB) {
  const std::size_t bound = std::size_t{64} << 10;
  const std::string path = dir + "/conf.d/long";
  file("conf.d/long", "log=" + std::string(bound - 4, 'l') + "\npidfile=/after");
  ASSERT_EQ(outcome(), "ok");
  EXPECT_EQ(log_destination().get(), std::string(bound - 4, 'l'));
  EXPECT_EQ(pidfile().get(), "/after");
  const std::string refused = "Unix_error(EMSGSIZE, \"read\", \"" + path + "\")";
  file("conf.d/long", "# one\nlog=" + std::string(bound - 3, 'l') + "\n");
  EXPECT_EQ(outcome(), refused);
  EXPECT_TRUE(logged("] Configuration file " + path + ", line 2: longer than 65536 bytes"));
  // 1 GiB of zero bytes, sparse: nothing is written.
  std::filesystem::resize_file(path, 0);
  std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
  EXPECT_EQ(outcome(), refused);
  EXPECT_TRUE(logged("] Configuration file " + path + ", line 1: longer than 65536 bytes"));
}

TEST_F(Configure, LoggingOptions) {
  file("svc.conf", "disable-logging-for=http  q4api\nloglevel=verbose\n");
  ASSERT_TRUE(result(run({"--loglevel=warning"})).has_value());
  EXPECT_TRUE(debug::is_disabled("http", syslog::level::error));
  EXPECT_TRUE(debug::is_disabled("q4api", syslog::level::debug));
  EXPECT_EQ(loglevel(), syslog::level::warning);
  std::vector<std::string> lines = this->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with("] Processing loglevel = verbose: Syslog.Unknown_level(\"verbose\")");
  }));
}

TEST_F(Configure, DuplicateKeysWarnAndGoOn) {
  auto cell = std::make_shared<Setting<std::string>>("x");
  std::vector<opt> opts = {{"log", kind::Set_string{cell.get()}, [cell] { return cell->get(); }, "again"}};
  file("svc.conf", "log=both\n");
  ASSERT_TRUE(result(run({}, opts)).has_value());
  // A file line goes to the first option of its key.
  EXPECT_EQ(cell->get(), "x");
  EXPECT_EQ(log_destination().get(), "both");
  std::vector<std::string> lines = this->lines();
  std::string want =
      "Duplicate configuration keys in Brel_service.configure: log in [ use-switch; switch-path; search-path; pidfile; "
      "log; daemon; disable-logging-for; loglevel; inventory; config; config-dir; log ]";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(want); }), 1);
}

// Only a value given for such an option is refused; an absent one is no error.
TEST_F(Configure, UnsupportedKindIsRefusedOnlyWhenGiven) {
  auto opts = [] { return std::vector<opt>{{"rest", kind::Unsupported{"rest"}, [] { return std::string(); }, "d"}}; };
  EXPECT_TRUE(result(run({}, opts())).has_value());
  EXPECT_EQ(result(run({"--rest=1"}, opts())).error(), "Unsupported type in config file");
  file("svc.conf", "rest=1\n");
  EXPECT_EQ(result(run({}, opts())).error(), "Unsupported type in config file");
}

TEST_F(Configure, EssentialResourceMissing) {
  resource r[] = {{"tool", "path to the tool", true, dir + "/missing", {permission::read}},
                  {"optional", "not needed", false, "/also/missing", {permission::exists}}};
  Result<Unit> got = result(run({"--tool=x"}, {}, r));
  // --tool=x was resolved against PATH and the search path and not found.
  ASSERT_FALSE(got.has_value());
  std::string want = "Cannot access x\nPlease either add to " + dir + "/svc.conf\n  tool=<path to the tool>\n" +
                     "or add a command-line argument\n  /usr/sbin/svc --config=" + dir + "/svc.conf --config-dir=" +
                     dir + "/conf.d --tool=<path to the tool>";
  EXPECT_EQ(got.error(), want);
}

TEST_F(Configure, RelativeResourceFoundOnSearchPath) {
  file("tool", "");
  resource r[] = {{"tool", "the tool", true, "tool", {permission::read}}};
  ASSERT_TRUE(result(run({"--search-path=/nonexistent:" + dir}, {}, r)).has_value());
  EXPECT_EQ(r[0].path, dir + "/tool");
}

TEST_F(Configure, VersionAndUnitFlags) {
  auto v = run({"--version"});
  ASSERT_TRUE(std::holds_alternative<Shown>(v));
  EXPECT_EQ(std::get<Shown>(v).text, "1.2.3\n");
  int hits = 0;
  std::vector<opt> opts = {{"touch", kind::Unit{[&] { ++hits; }}, [] { return std::string(); }, "Touch it"}};
  ASSERT_TRUE(result(run({"--touch"}, opts)).has_value());
  EXPECT_EQ(hits, 1);
  ASSERT_TRUE(result(run({}, opts)).has_value());
  EXPECT_EQ(hits, 1);
}

TEST_F(Configure, HelpPrintsTheManualPage) {
  auto cell = std::make_shared<Setting<std::int64_t>>(8080);
  std::vector<opt> opts = {
      {"port", kind::Set_int{cell.get()}, [cell] { return std::to_string(cell->get()); }, "Port to listen on"}};
  inventory::inventory_filename().set("/etc/test-inventory");
  bug_tracker().set("https://bugs.example.test/svc");
  auto v = configure2_eval(std::vector<std::string>{"/usr/sbin/svc", "--help"}, "svc", "1.2.3",
                           "A sample service, here only to show what the manual page looks like when its description "
                           "runs over more than one line.",
                           opts);
  ASSERT_TRUE(std::holds_alternative<Shown>(v));
  std::ifstream golden(std::string(Q4_TEST_DATA) + "/sample_manpage.txt");
  std::string want((std::istreambuf_iterator<char>(golden)), {});
  EXPECT_EQ(std::get<Shown>(v).text, want);
}

TEST_F(Configure, HelpAndVersionEndTheProcessWithZero) {
  const char* help[] = {"/usr/sbin/svc", "--help"};
  EXPECT_EXIT(configure2(2, help, "svc", "1.2.3", std::nullopt), ::testing::ExitedWithCode(0), "");
  const char* version[] = {"/usr/sbin/svc", "--version"};
  EXPECT_EXIT(configure2(2, version, "svc", std::nullopt, std::nullopt), ::testing::ExitedWithCode(0), "");
}

TEST_F(Configure, PlainParser) {
  std::string conf = "-config-dir=" + dir;  // not how this parser takes values
  std::vector<std::string> ok = {"/usr/sbin/svc", "-config", dir + "/svc.conf", "-config-dir", dir + "/conf.d",
                                 "-daemon", "true", "-pidfile", "/p"};
  file("svc.conf", "pidfile=/from-file\n");
  std::vector<const char*> argv;
  for (const auto& a : ok) argv.push_back(a.c_str());
  configure(static_cast<int>(argv.size()), argv.data());
  EXPECT_TRUE(daemon().get());
  EXPECT_EQ(pidfile().get(), "/from-file");
  const char* stray[] = {"/usr/sbin/svc", "stray"};
  EXPECT_EXIT(configure(2, stray), ::testing::ExitedWithCode(1), "Invalid argument");
  const char* unknown[] = {"/usr/sbin/svc", conf.c_str()};
  EXPECT_EXIT(configure(2, unknown), ::testing::ExitedWithCode(2), "unknown option");
  const char* bad[] = {"/usr/sbin/svc", "-daemon", "yes"};
  EXPECT_EXIT(configure(3, bad), ::testing::ExitedWithCode(2), "wrong argument 'yes'");
}

}  // namespace
}  // namespace q4::brel_service
