// The real q4d binary on its default transport: requests posted to its queue
// through the stand-in message switch.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "message-switch/testing/switch_fixture.h"
#include "stdext/lib/sarn-stdext-unix/io.h"

namespace q4::test {
namespace {

// The daemon gets no queue name on its command line, so this must equal the name it listens on by
// itself.
const std::string kQueue = "org.dru.sarn.q4d";

class DaemonOnSwitch : public On_switch {
 protected:
  DaemonOnSwitch() : On_switch(0.1) {}
  // The variables go into this process's own environment before the child starts, so that the
  // daemon inherits them. NOTIFY_SOCKET is unset afterwards, so nothing started later reports to
  // this test's socket.
  void SetUp() override {
    const std::string notify = dir_.path("notify");
    const int nfd = unixext::unix_datagram(notify).release();
    ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    ::setenv("Q4D_TEST_FLAG_DIRECTORY", dir_.path("flags").c_str(), 1);
    ::setenv("Q4D_TEST_DBV_FILE", dir_.path("dbv").c_str(), 1);
    daemon_ = Child({Q4D_BINARY, "--switch-path=" + sock_, "--config=" + dir_.path("q4d.conf"),
                     "--config-dir=" + dir_.path("q4d.conf.d")},
                    dir_.path("q4d.out"));
    ::unsetenv("NOTIFY_SOCKET");
    // A daemon that never reports ready makes recv fail after 20 s instead of hanging the test.
    timeval tv{20, 0};
    ::setsockopt(nfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64] = {};
    // Seven is the length of "READY=1"; only the length is compared. A mismatch prints the
    // daemon's output, and the test body still runs.
    EXPECT_EQ(::recv(nfd, buf, sizeof buf - 1, 0), 7) << slurp(dir_.path("q4d.out"));
    ::close(nfd);
  }

  // Posts a request to the daemon's queue and waits for its reply.
  std::string call(const std::string& payload) { return On_switch::call(kQueue, payload, Reply_queue::transient, 40); }

  // As a member of the derived class it is destroyed before the members of On_switch.
  Child daemon_;
};

// Request ids 7, "x" and 1 all come back as id 0, and a 2.0 request gets the same answer form as a
// 1.0 one.
TEST_F(DaemonOnSwitch, AnswersJsonRpcThroughTheQueue) {
  EXPECT_EQ(call(R"({"method":"get_version","params":["dbg"],"id":7})"), R"({"result":"2018.0829","error":null,"id":0})");
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"get_version","params":["dbg"],"id":"x"})"),
            R"({"result":"2018.0829","error":null,"id":0})");
  const std::string editions = call(R"({"method":"get_editions","params":["dbg"],"id":1})");
  // With start position 0, rfind can match just at the beginning, so this is a prefix test.
  EXPECT_EQ(editions.rfind(R"({"result":[{"order":0,"code":"ZINC",)", 0), 0u) << editions;
  const std::string applied = call(R"({"method":"apply_edition","params":["dbg","velmora",{}],"id":1})");
  EXPECT_NE(applied.find(R"("edition_name":"argon")"), std::string::npos) << applied;
  EXPECT_EQ(call(R"({"method":"apply_edition","params":["dbg","nope",{}],"id":1})"),
            R"({"result":null,"error":["Invalid_edition","nope"],"id":0})");
  // A request that cannot be decoded, or whose method is unknown, is answered with the bare
  // exception text, not with a JSON-RPC response.
  EXPECT_EQ(call("not json"), R"(Json.Parse_error("line 1, byte 1: Invalid value."))");
  EXPECT_EQ(call(R"({"method":"no_such","params":[],"id":1})"), R"(Idl.UnknownMethod("no_such"))");
}

TEST_F(DaemonOnSwitch, ServesAgainAfterTheSwitchRestarts) {
  EXPECT_EQ(call(R"({"method":"get_version","params":["a"],"id":1})"), R"({"result":"2018.0829","error":null,"id":0})");
  // A killed process leaves its socket file behind, and binding to an existing path fails, hence
  // the unlink before the new switch starts. The daemon itself keeps running and has to connect
  // again.
  sw_.kill_now();
  ::unlink(sock_.c_str());
  sw_ = start_switch(dir_, sock_);
  EXPECT_EQ(call(R"({"method":"get_version","params":["b"],"id":2})"), R"({"result":"2018.0829","error":null,"id":0})")
      << slurp(dir_.path("trace.txt")) << slurp(dir_.path("q4d.out"));
}

}  // namespace
}  // namespace q4::test
