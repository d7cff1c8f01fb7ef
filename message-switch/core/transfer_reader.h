// Reads the JSON body of a Transfer answer as it arrives, keeping at most a
// bounded number of bytes of any one text in it, so that an oversized message
// costs no more memory than the bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "message-switch/core/protocol.h"

namespace q4::message_switch_core {

class Transfer_reader {
 public:
  // A message whose payload or other texts went over the bound: its
  // position in `answer.messages` and the length of its longest text as sent
  // (JSON escapes included). In the answer its oversized texts are empty.
  struct Refused {
    std::size_t index = 0;
    std::size_t bytes = 0;
    bool operator==(const Refused&) const = default;
  };
  struct Result {
    protocol::out::transfer answer;
    std::vector<Refused> refused;  // in ascending index order
  };

  // Texts longer than `max_text` bytes (as sent) are dropped.
  explicit Transfer_reader(std::size_t max_text) : max_(max_text) {}

  // The next piece of the body.
  void feed(std::string_view piece);

  // Decodes what was fed. Raises the JSON reader's failures, the decoders'
  // failures (protocol.h), and Failure("Transfer answer: oversized text
  // outside the messages") when a text over the bound lies outside the
  // "messages" list.
  Result finish();

 private:
  // Follows the texts of `piece`, keeping what is within the bound.
  void lex(std::string_view piece);
  void end_text();
  void structural(char c);

  std::size_t max_;
  std::string kept_;             // the body with oversized texts emptied
  bool lexing_ = false;          // once the body is longer than the bound
  // Lexer state.
  bool in_text_ = false;
  bool escaped_ = false;
  std::size_t text_start_ = 0;   // offset in kept_ after the opening quote
  std::size_t text_bytes_ = 0;   // bytes of the current text as sent
  int depth_ = 0;                // open objects and arrays
  // Where the lexer is in the top-level object.
  bool expect_key_ = false;      // the next text at depth 1 is a key
  std::string key_;              // the last key at depth 1, lower-cased
  bool in_messages_ = false;     // inside the top-level "messages" list
  std::size_t index_ = 0;        // element of that list
  bool oversized_elsewhere_ = false;
  std::vector<Refused> refused_;
};

}  // namespace q4::message_switch_core
