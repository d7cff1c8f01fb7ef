// Transports, request builders and reading responses, without a server.
#include "http-svr/xmlrpc_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <limits>

#include "testing/interruptible.h"
#include "base/strings.h"
#include "http-svr/test/log_capture.h"
#include "http-svr/test/peer.h"
#include "http-svr/xmlrpc_client_protocol.h"
#include "http-svr/xmlrpc_tree.h"
#include "rpc/src/lib/xmlrpc.h"
#include "testing/failure.h"
#include "testing/setting_guard.h"

namespace q4::xmlrpc_client {
namespace {

using q4::test::raised_text;
using http_svr::test::LogCapture;
using http_svr::test::Peer;

TEST(Transports, OfUrlAndText) {
  const std::string defaults =
      "{ use_fork_exec_helper = true; use_stunnel_cache = false; verify_cert = None; task_id = None }";
  struct Case {
    std::string url;
    transport t;
    std::string text;
  };
  const Case cases[] = {
      {"https://h/", SSL{{}, "h", 443}, "SSL h:443 " + defaults},
      {"https://u:p@h:8443/a?b=c", SSL{{}, "h", 8443}, "SSL h:8443 " + defaults},
      {"http://h:8080/x", TCP{"h", 8080}, "TCP h:8080"},
      {"http://10.0.0.1/", TCP{"10.0.0.1", 80}, "TCP 10.0.0.1:80"},
      {"file:/var/lib/sock", Unix{"/var/lib/sock"}, "Unix /var/lib/sock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport_of_url(http::url::of_string(c.url)), c.t) << c.url;
    EXPECT_EQ(string_of_transport(c.t), c.text) << c.url;
  }
  // Named and filled in member by member: GCC 12 at -O2 takes a braced
  // temporary's empty optional string for uninitialised.
  SSL tagged;
  tagged.settings.use_fork_exec_helper = false;
  tagged.settings.use_stunnel_cache = true;
  tagged.settings.verify_cert = false;
  tagged.settings.task_id = "OpaqueRef:t";
  tagged.host = "h";
  tagged.port = 1;
  EXPECT_EQ(string_of_transport(tagged),
            "SSL h:1 { use_fork_exec_helper = false; use_stunnel_cache = true; verify_cert = false; "
            "task_id = Some OpaqueRef:t }");
  ssl_settings::t verifying;
  verifying.verify_cert = true;
  EXPECT_EQ(ssl_settings::to_string(verifying),
            "{ use_fork_exec_helper = true; use_stunnel_cache = false; verify_cert = true; task_id = None }");
}

TEST(RequestBuilders, Xmlrpc) {
  const http::request::t plain = xmlrpc("/");
  EXPECT_TRUE(std::holds_alternative<http::Post>(plain.m));
  EXPECT_EQ(plain.version, "1.1");
  EXPECT_FALSE(plain.close);
  EXPECT_EQ(plain.user_agent, "dru-api-libs/1.0");
  EXPECT_TRUE(plain.additional_headers.empty());
  EXPECT_EQ(plain.content_type, std::nullopt);
  EXPECT_EQ(plain.host, std::nullopt);
  EXPECT_EQ(plain.accept, std::nullopt);

  const http::request::t tasked =
      xmlrpc("/rpc", {.version = "1.0", .keep_alive = false, .task_id = "T1", .subtask_of = "S", .body = "xy"});
  EXPECT_EQ(tasked.additional_headers, (http::pairs{{"task-id", "T1"}}));
  EXPECT_EQ(tasked.task, std::nullopt);
  EXPECT_EQ(http::request::to_wire_string(tasked),
            "POST /rpc HTTP/1.0\r\ncontent-length: 2\r\nsubtask-of: S\r\nuser-agent: dru-api-libs/1.0\r\n"
            "connection: close\r\ntask-id:T1\r\n\r\nxy");
}

TEST(RequestBuilders, Connect) {
  const http::request::t r = connect("/console", {.session_id = "s", .subtask_of = "t"});
  EXPECT_TRUE(std::holds_alternative<http::Connect>(r.m));
  EXPECT_EQ(r.version, "1.0");
  EXPECT_FALSE(r.close);
  EXPECT_FALSE(r.frame);
  EXPECT_EQ(r.cookie, (http::pairs{{"session_id", "s"}, {"subtask_of", "t"}}));
  EXPECT_EQ(r.subtask_of, "t");
  EXPECT_EQ(r.user_agent, "dru-api-libs/1.0");
  EXPECT_EQ(connect("/", {.session_id = "s", .task_id = "k", .subtask_of = "t"}).cookie,
            (http::pairs{{"session_id", "s"}, {"task_id", "k"}, {"subtask_of", "t"}}));
}

TEST(TunnelHelpers, CounterHooksAndLogLines) {
  const std::int64_t first = get_new_stunnel_id();
  EXPECT_EQ(get_new_stunnel_id(), first + 1);

  LogCapture log;
  write_to_log(" \t2024 connected\r\n");
  EXPECT_TRUE(log.saw("|stunnel] 2024 connected"));
  EXPECT_FALSE(log.saw("connected\r"));

  std::vector<std::string> seen;
  test::SettingGuard<hooks::stunnel_pid_fn> record(hooks::record_stunnel_pid(), [&](const auto& task, std::int64_t p) {
    seen.push_back("record " + task.value_or("-") + " " + std::to_string(p));
  });
  test::SettingGuard<hooks::stunnel_pid_fn> forget(hooks::forget_stunnel_pid(), [&](const auto& task, std::int64_t p) {
    seen.push_back("forget " + task.value_or("-") + " " + std::to_string(p));
  });
  EXPECT_THROW(with_recorded_stunnelpid("T", 12, [&] {
                 seen.push_back("run");
                 throw Failure("in the call");
               }),
               Failure);
  with_recorded_stunnelpid(std::nullopt, 13, [&] { seen.push_back("run"); });
  EXPECT_EQ(seen, (std::vector<std::string>{"record T 12", "run", "forget T 12", "record - 13", "run", "forget - 13"}));
  EXPECT_TRUE(log.saw("with_recorded_stunnelpid task_opt=None s_pid=13"));

  assert_dest_is_ok("h");  // no hook: every destination is fine
  test::SettingGuard<std::function<bool(const std::string&)>> offline(
      hooks::destination_is_ok(), [](const std::string& host) { return host != "down"; });
  assert_dest_is_ok("up");
  EXPECT_THROW(assert_dest_is_ok("down"), Stunnel_connection_failed);
  EXPECT_TRUE(log.saw("Destination host has been marked as offline. Aborting"));
}

// A response head announcing `length`.
http::response::t head(std::optional<std::int64_t> length) { return http::response::make("200", "OK", {.length = length}); }

const std::string kSuccess = xmlrpc::string_of_response({true, rpc::Value::String("ok")});

TEST(ReadResponse, TakesExactlyTheAnnouncedBody) {
  for (std::size_t fragment : http_svr::test::kFragmentSizes) {
    Peer peer;
    peer.send(kSuccess + "NEXT", fragment);
    EXPECT_EQ(Rpc_call_protocol::read_response(head(kSuccess.size()), peer.fd()),
              (rpc::Response{true, rpc::Value::String("ok")}));
    EXPECT_EQ(peer.rest(), "NEXT") << fragment;
  }
}

TEST(ReadResponse, WithoutLengthReadsToTheFormatsEnd) {
  for (std::size_t fragment : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    Peer rpc_peer;
    rpc_peer.send(kSuccess, fragment);
    EXPECT_EQ(Rpc_call_protocol::read_response(head(std::nullopt), rpc_peer.fd()).contents,
              rpc::Value::String("ok"));

    Peer tree_peer;
    tree_peer.send(kSuccess, fragment, false);  // the tree reader stops at the root's end, not at end of file
    EXPECT_EQ(xmlrpc_tree::from::methodResponse(Xml_tree_protocol::read_response(head(std::nullopt), tree_peer.fd())),
              xmlrpc_tree::response(xmlrpc_tree::Success{{xmlrpc_tree::to::string("ok")}}));
  }
}

// A peer that keeps the connection open after an answer without a length
// does not hold the call: the answer ends with its document.
TEST(ReadResponse, WithoutLengthStopsAtTheDocumentEndOnAnOpenConnection) {
  for (const std::string& answer : {kSuccess, kSuccess + "\n<more/>"}) {
    for (bool tree : {false, true}) {
      Peer peer;
      peer.send(answer + "\n", 1 << 20, false);
      peer.join();  // the whole answer is there to be read
      std::optional<rpc::Response> got;
      test::Interruptible reader(
          [&] {
            if (tree)
              got = xmlrpc::response_of_string(xml::to_string(Xml_tree_protocol::read_response(head(std::nullopt), peer.fd())));
            else
              got = Rpc_call_protocol::read_response(head(std::nullopt), peer.fd());
          },
          {SYS_read});
      if (reader.wait_asleep()) {
        ADD_FAILURE() << "still reading after the document's end; tree " << tree;
        ::shutdown(peer.far(), SHUT_WR);
      }
      EXPECT_NO_THROW(reader.join());
      EXPECT_EQ(got, (rpc::Response{true, rpc::Value::String("ok")})) << tree;
    }
  }
}

// The peer's content length is never trusted for an allocation.
TEST(ReadResponse, BodyLengthIsBounded) {
  test::SettingGuard<std::int64_t> limit(max_response_length(), 100);
  struct Case {
    std::optional<std::int64_t> length;
    std::string sent;
    std::string expected;
  };
  const Case cases[] = {
      {-1, "", "Xmlrpc_client.Invalid_content_length(-1)"},
      {std::numeric_limits<std::int64_t>::max(), "", "Xmlrpc_client.Response_too_large(9223372036854775807, 100)"},
      {std::int64_t{1} << 57, "", "Xmlrpc_client.Response_too_large(144115188075855872, 100)"},
      {101, std::string(101, ' '), "Xmlrpc_client.Response_too_large(101, 100)"},
      {std::nullopt, "<a>" + std::string(200, 'x') + "</a>", "Xmlrpc_client.Response_too_large(207, 100)"},
      {3, "<a", "End_of_file"},
  };
  for (const auto& c : cases) {
    Peer rpc_peer, tree_peer;
    rpc_peer.send(c.sent);
    tree_peer.send(c.sent);
    EXPECT_EQ(raised_text([&] { Rpc_call_protocol::read_response(head(c.length), rpc_peer.fd()); }), c.expected)
        << c.sent.size();
    EXPECT_EQ(raised_text([&] { Xml_tree_protocol::read_response(head(c.length), tree_peer.fd()); }), c.expected)
        << c.sent.size();
  }
}

// The answer `body` read from a peer through either format, printed; with
// its length announced or not.
std::string decoded(bool tree, const std::string& body, bool announced = true) {
  Peer peer;
  peer.send(body);
  const std::optional<std::int64_t> length = announced ? std::optional<std::int64_t>(body.size()) : std::nullopt;
  if (tree) return xml::to_string(Xml_tree_protocol::read_response(head(length), peer.fd()));
  return xmlrpc::string_of_response(Rpc_call_protocol::read_response(head(length), peer.fd()));
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) s.append(piece);
  return s;
}

// A success answer whose value is an array of `items` (XML-RPC text).
std::string array_answer(const std::string& items) {
  return "<?xml version=\"1.0\"?><methodResponse><params><param><value><array><data>" + items +
         "</data></array></value></param></params></methodResponse>";
}

// What decoding builds is bounded by the answer's size: an answer dense in
// values is refused, a plain one is read, through both formats, with and
// without a length.
TEST(ReadResponse, DecodingStaysWithinItsBudget) {
  const std::string dense = array_answer(repeated("<value/>", 1024));
  for (bool tree : {false, true}) {
    for (bool announced : {false, true}) {
      EXPECT_NO_THROW(decoded(tree, dense, announced)) << "the default allows it";
      test::SettingGuard<std::int64_t> small(decoding_allowance(), 4096);
      EXPECT_TRUE(raised_text([&] { decoded(tree, dense, announced); })
                      .starts_with("Xmlrpc_client.Response_too_complex("))
          << tree << announced;
      EXPECT_NO_THROW(decoded(tree, kSuccess, announced)) << tree << announced;
    }
  }
}

// An answer that the plain scanner gives up on near its end (a comment, a
// carriage return) and that is read again from its start is charged for the
// reading that is kept: it reads under the least allowance its plain form
// needs, and reads as that form does (a carriage return reads as a line
// feed).
TEST(ReadResponse, AReadingGivenUpIsNotCharged) {
  std::string items;
  for (int i = 0; i < 3000; ++i) items += "<value>str-" + std::to_string(100000 + i) + "</value>";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"plain", array_answer(items + "<value>last\n</value>")},
      {"late comment", array_answer(items + "<!-- late --><value>last\n</value>")},
      {"late CR", array_answer(items + "<value>last\r</value>")},
  };
  for (bool tree : {false, true}) {
    std::int64_t lo = 0, hi = std::int64_t{1} << 26;
    while (lo < hi) {
      const std::int64_t mid = (lo + hi) / 2;
      test::SettingGuard<std::int64_t> allowance(decoding_allowance(), mid);
      try {
        decoded(tree, cases[0].body);
        hi = mid;
      } catch (const Response_too_complex&) {
        lo = mid + 1;
      }
    }
    ASSERT_LT(lo, std::int64_t{1} << 26) << "the plain form never reads; tree " << tree;
    test::SettingGuard<std::int64_t> tight(decoding_allowance(), lo);
    const std::string plain = decoded(tree, cases[0].body);
    for (const Case& c : cases) {
      std::string got;
      EXPECT_NO_THROW(got = decoded(tree, c.body)) << c.name << ", tree " << tree;
      EXPECT_EQ(got, plain) << c.name << ", tree " << tree;
    }
  }
}

// The full reader, which every fault answer goes to, counts what it builds
// while it reads the document: a fault dense in elements or values is
// refused under a small allowance, as an ordinary fault is read under it.
TEST(ReadResponse, DenseFaultIsRefused) {
  const std::string fault =
      "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name><value><int>4"
      "</int></value></member><member><name>faultString</name><value>Too many parameters.</value></member></struct>"
      "</value></fault></methodResponse>";
  test::SettingGuard<std::int64_t> small(decoding_allowance(), 4096);
  EXPECT_EQ(decoded(false, fault),
            xmlrpc::string_of_response(rpc::failure(rpc::Value::Enum(
                {rpc::Value::String("fault"), rpc::Value::Int(4), rpc::Value::String("Too many parameters.")}))));
  const std::string dense[] = {
      "<methodResponse><fault>" + repeated("<a/>", 20000) + "</fault></methodResponse>",
      "<methodResponse><fault><value><array><data>" + repeated("<value/>", 10000) +
          "</data></array></value></fault></methodResponse>",
  };
  for (const std::string& body : dense) {
    for (bool tree : {false, true}) {
      EXPECT_TRUE(raised_text([&] { decoded(tree, body); }).starts_with("Xmlrpc_client.Response_too_complex("))
          << body.substr(0, 60) << ", tree " << tree;
    }
  }
}

// Ordinary answers of every shape read on the share of the budget that
// grows with their size alone (no allowance), in both formats: the same
// arithmetic as for answers of tens of megabytes.
TEST(ReadResponse, RealisticAnswersRead) {
  auto ref = [](int i) { return rpc::Value::String("OpaqueRef:5c0bd1d8-9d4a-4d3b-8f8c-" + std::to_string(100000000000 + i)); };
  auto record = [&](int r) {
    rpc::Dict d;
    for (int f = 0; f < 28; ++f) {
      const std::string name = "field_" + std::to_string(f);
      switch (f % 7) {
        case 0: d.emplace_back(name, ref(r * 28 + f)); break;
        case 1: d.emplace_back(name, rpc::Value::String("vm-" + std::to_string(r))); break;
        case 2: d.emplace_back(name, rpc::Value::Int32(f)); break;
        case 3: d.emplace_back(name, rpc::Value::Bool(r % 2 == 0)); break;
        case 4: d.emplace_back(name, rpc::Value::Enum({ref(r), ref(r + 1)})); break;
        case 5: d.emplace_back(name, rpc::Value::Dict({{"key", rpc::Value::String("value")}})); break;
        default: d.emplace_back(name, rpc::Value::Float(0.5)); break;
      }
    }
    return rpc::Value::Dict(std::move(d));
  };
  rpc::Dict records;
  rpc::Enum refs, strings, ints;
  for (int i = 0; i < 400; ++i) records.emplace_back(std::get<std::string>(ref(i).v), record(i));
  for (int i = 0; i < 20000; ++i) {
    refs.push_back(ref(i));
    strings.push_back(rpc::Value::String("str-" + std::to_string(i)));
    ints.push_back(rpc::Value::Int32(i % 10));
  }
  test::SettingGuard<std::int64_t> none(decoding_allowance(), 0);
  for (const rpc::Value& v : {rpc::Value::Dict(std::move(records)), rpc::Value::Enum(std::move(refs)),
                              rpc::Value::Enum(std::move(strings)), rpc::Value::Enum(std::move(ints))}) {
    const std::string body = xmlrpc::string_of_response({true, v});
    // Printed as the RPC format prints what it read.
    const std::string expected = xmlrpc::string_of_response(xmlrpc::response_of_string(body));
    for (bool tree : {false, true}) {
      std::string got;
      EXPECT_NO_THROW(got = decoded(tree, body)) << body.substr(0, 200) << ", tree " << tree;
      if (tree && !got.empty()) got = xmlrpc::string_of_response(xmlrpc::response_of_string(got));
      EXPECT_TRUE(got == expected) << "tree " << tree << ": " << got.substr(0, 400);
    }
  }
}

// Every answer the writer makes reads on the share of the budget that grows
// with its size alone, in both formats, whatever its length against a power
// of two: flat arrays of each kind of value, and structs of members with
// the shortest names, in the writer's densest forms (a bare int64 is
// "<value>7</value>", the empty string "<value></value>").
TEST(ReadResponse, EveryAnswerTheWriterMakesReads) {
  using V = rpc::Value;
  const V kinds[] = {V::Int(7),      V::Int(42),   V::Int(INT64_MIN), V::String(""),   V::String("a"),
                     V::String("ab"), V::String(std::string(16, 's')),  V::Bool(false),  V::Float(0),
                     V::Int32(0),     V::Null(),    V::Enum({}),       V::Dict({}),     V::DateTime("20250101T00:00:00Z")};
  test::SettingGuard<std::int64_t> none(decoding_allowance(), 0);
  for (const std::size_t n : {std::size_t{4095}, std::size_t{4097}}) {
    std::vector<std::pair<std::string, V>> answers;
    for (const V& e : kinds) answers.emplace_back("array of " + xmlrpc::to_string(e), V::Enum(rpc::Enum(n, e)));
    for (const char* name : {"", "a"})
      answers.emplace_back("struct of members named '" + std::string(name) + "'",
                           V::Dict(rpc::Dict(n, {name, V::String("")})));
    for (const auto& [what, v] : answers) {
      const std::string body = xmlrpc::string_of_response({true, v});
      const std::string expected = xmlrpc::string_of_response(xmlrpc::response_of_string(body));
      for (bool tree : {false, true}) {
        std::string got;
        EXPECT_NO_THROW(got = decoded(tree, body)) << n << ", " << what << ", tree " << tree;
        if (tree && !got.empty()) got = xmlrpc::string_of_response(xmlrpc::response_of_string(got));
        EXPECT_TRUE(got == expected) << n << ", " << what << ", tree " << tree;
      }
    }
  }
}

// A 64 MiB answer of small int64s, as the writer writes them, reads through
// the client with the default allowance.
TEST(ReadResponse, LargestAnswerOfSmallIntsReads) {
  const std::string item = xmlrpc::to_string(rpc::Value::Int(42));
  const std::string body = array_answer(repeated(item, (std::size_t{64} << 20) / item.size()));
  Peer peer;
  peer.send(body);
  rpc::Response r;
  ASSERT_NO_THROW(r = Rpc_call_protocol::read_response(head(body.size()), peer.fd()));
  ASSERT_TRUE(r.contents.is(rpc::Kind::Enum));
  EXPECT_EQ(r.contents.as_enum().size(), (std::size_t{64} << 20) / item.size());
  EXPECT_EQ(r.contents.as_enum().back(), rpc::Value::String("42"));
}

// What a failed answer built is freed when the call returns: the exception
// the caller catches, which a thread's backtrace table may keep long after,
// quotes at most kExcerptBytes of the document in each text and keeps the
// first kExcerptBytes of what was left to read, never the document.
TEST(ReadResponse, AFailedAnswerIsNotKeptByItsException) {
  const std::string params = "<params><param><value>x</value></param></params>";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"an unknown element",
       "<methodResponse><junk>" + repeated("<a>xxxxxxxxxxxxxxxxxxxxxxxx</a>", 1 << 15) + "</junk>" + params +
           "</methodResponse>"},
      {"text", "<methodResponse>" + repeated("\xc3\xa9", 1 << 18) + params + "</methodResponse>"},
      {"a long element name", "<methodResponse><" + std::string(1 << 20, 'n') + "/>" + params + "</methodResponse>"},
      {"a fault that is no struct",
       "<methodResponse><fault><value><array><data>" + repeated("<value>xx</value>", 1 << 16) +
           "</data></array></value></fault></methodResponse>"},
  };
  for (const Case& c : cases) {
    Peer peer;
    peer.send(c.body);
    try {
      Rpc_call_protocol::read_response(head(c.body.size()), peer.fd());
      ADD_FAILURE() << c.name;
    } catch (const xmlrpc::Parse_error& e) {
      // Escaping writes a byte as at most 4, and the text escapes it again.
      EXPECT_LE(e.found().size(), 4 * kExcerptBytes + 16) << c.name;
      EXPECT_LE(e.default_text().size(), 6 * kExcerptBytes) << c.name;
      EXPECT_LE(xmlrpc::debug_input(*e.input()).size(), kExcerptBytes) << c.name;
    }
  }
}

TEST(ReadResponse, ResetBecomesConnectionReset) {
  for (bool tree : {false, true}) {
    // Closing a Unix stream socket with unread bytes resets its peer.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const unixext::Fd near(sv[0]);
    ASSERT_EQ(::send(sv[0], "x", 1, MSG_NOSIGNAL), 1);
    ::close(sv[1]);
    if (tree)
      EXPECT_THROW(Xml_tree_protocol::read_response(head(std::nullopt), near.get()), Connection_reset);
    else
      EXPECT_THROW(Rpc_call_protocol::read_response(head(10), near.get()), Connection_reset);
  }
}

}  // namespace
}  // namespace q4::xmlrpc_client
