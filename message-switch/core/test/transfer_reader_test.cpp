/*
 * Encodes Transfer answers as JSON, feeds them to a Transfer_reader and compares the decoded
 * answer and refusals with what went in. The first two tests replay each body in several piece
 * sizes, since the result must not depend on where a piece ends. Bounds are set around the lengths
 * of the texts and of the body, so both plain buffering and lexing run.
 */
#include "message-switch/core/transfer_reader.h"

#include <gtest/gtest.h>

#include "rpc/src/lib/jsonrpc.h"

namespace q4::message_switch_core {
namespace {

namespace proto = protocol;

// Identifiers count from 1 but refusals from 0: the second payload has identifier 2 and index 1.
proto::out::transfer answer_of(std::vector<std::string> payloads) {
  proto::out::transfer t;
  std::int64_t n = 0;
  for (auto& p : payloads) t.messages.push_back({{"q", ++n}, {std::move(p), proto::message::Request{"reply"}}});
  t.next = "pos:3";
  return t;
}

// Feeds `body` in pieces of `step` bytes (0: whole).
Transfer_reader::Result read(const std::string& body, std::size_t max, std::size_t step) {
  Transfer_reader r(max);
  if (step == 0) step = body.size();
  for (std::size_t i = 0; i < body.size(); i += step) r.feed(std::string_view(body).substr(i, step));
  return r.finish();
}

// A step of 1 splits every escape between two feeds, so the reader must remember a backslash
// across calls.
const std::size_t kSteps[] = {1, 2, 3, 7, 0};

TEST(TransferReader, KeepsAnswersWithinTheBoundAsTheyAre) {
  const auto t = answer_of({"plain", R"(with "quotes" and \backslashes\ and {[,:]})", ""});
  const std::string body = jsonrpc::to_string(proto::out::rpc_of_transfer(t));
  // A bound under the body's length (texts followed from the first byte or
  // from where the body passes the bound) or over it (texts not followed).
  for (const std::size_t max : {std::size_t{64}, body.size() - 5, body.size(), body.size() * 2}) {
    for (const auto step : kSteps) {
      const auto got = read(body, max, step);
      EXPECT_EQ(got.answer, t) << max << " " << step;
      EXPECT_TRUE(got.refused.empty()) << max << " " << step;
    }
  }
}

TEST(TransferReader, EmptiesOversizedTextsAndNamesTheirMessages) {
  const std::string big(100, '"');  // each byte sent as two
  const auto t = answer_of({"small", big, "also small"});
  const std::string body = jsonrpc::to_string(proto::out::rpc_of_transfer(t));
  auto want = t;
  want.messages[1].second.payload.clear();
  for (const auto step : kSteps) {
    // 150 lies between the 100 quotes and their 200 escaped bytes: the text is refused only if
    // escapes are counted.
    const auto got = read(body, 150, step);
    EXPECT_EQ(got.answer, want) << step;
    EXPECT_EQ(got.refused, (std::vector<Transfer_reader::Refused>{{1, 200}})) << step;
  }
  // A repeated "messages" key: the decoder takes the last list, and so do the refusals.
  const std::string twice = R"({"MESSAGES":[[["q",1],{"payload":")" + std::string(20, 'x') +
                            R"(","kind":["Request","r"]}]],"messages":[[["q",2],{"payload":"ok","kind":["Request","r"]}],)"
                            R"([["q",3],{"payload":")" + std::string(20, 'y') + R"(","kind":["Request","r"]}]],"next":"n"})";
  for (const auto step : kSteps) {
    // A bound of 10 refuses both 20-byte payloads but spares the keys, as "messages" has 8 bytes.
    // The first list's refusal at index 0 must vanish.
    const auto got = read(twice, 10, step);
    ASSERT_EQ(got.answer.messages.size(), 2u) << step;
    EXPECT_EQ(got.answer.messages[0].second.payload, "ok");
    EXPECT_EQ(got.refused, (std::vector<Transfer_reader::Refused>{{1, 20}})) << step;
  }
}

TEST(TransferReader, FailsOnOversizedTextsOutsideTheMessagesAndOnBadJson) {
  auto t = answer_of({"a"});
  t.next = std::string(50, 'n');
  const std::string body = jsonrpc::to_string(proto::out::rpc_of_transfer(t));
  try {
    read(body, 10, 0);
    ADD_FAILURE();
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "Transfer answer: oversized text outside the messages");
  }
  EXPECT_THROW(read(R"({"messages":[)", 10, 0), Json_parse_error);
  // No text here exceeds 10 bytes, so this failure has to come from decoding, not from the bound.
  EXPECT_THROW(read(R"({"next":"x"})", 10, 0), Failure);
}

}  // namespace
}  // namespace q4::message_switch_core
