/*
 * Copies a JSON body while emptying the strings that exceed a bound, then decodes the copy. Pieces
 * are merely appended until the body outgrows the bound; from then on a lexer, whose state
 * survives between pieces, tracks nesting to tie each dropped string to its list element. finish
 * moves the refusals out, so it is called once, after the last feed.
 */
#include "message-switch/core/transfer_reader.h"

#include <algorithm>

#include "base/strings.h"
#include "rpc/src/lib/jsonrpc.h"

namespace q4::message_switch_core {

void Transfer_reader::feed(std::string_view piece) {
  if (!lexing_) {
    // No text can be over the bound while the whole body is within it.
    if (kept_.size() + piece.size() <= max_) {
      kept_.append(piece);
      return;
    }
    lexing_ = true;
    // Replayed from the first byte so that depth and key are right; moved out first because lex
    // appends to kept_.
    const std::string seen = std::move(kept_);
    kept_.clear();
    lex(seen);
  }
  lex(piece);
}

void Transfer_reader::lex(std::string_view piece) {
  std::size_t i = 0;
  const std::size_t n = piece.size();
  while (i < n) {
    if (!in_text_) {
      const char c = piece[i++];
      kept_ += c;
      if (c == '"') {
        in_text_ = true;
        text_start_ = kept_.size();
        text_bytes_ = 0;
      } else {
        structural(c);
      }
      continue;
    }
    // Inside a text: copy up to the next quote or backslash that ends or escapes.
    std::size_t j = i;
    // The byte after a backslash is text even if it is a quote, and may open a new piece.
    if (escaped_) {
      escaped_ = false;
      ++j;
    }
    while (j < n && piece[j] != '"' && piece[j] != '\\') ++j;
    const bool quote = j < n && piece[j] == '"';
    if (j < n && !quote) {
      escaped_ = true;
      ++j;  // the backslash belongs to the text
    }
    const std::size_t len = j - i;
    const bool kept_before = text_bytes_ <= max_;
    text_bytes_ += len;
    // With a bound of 10, runs of 6 and 6 bytes keep the first, then cut it at 12; later runs only
    // add to the count.
    if (text_bytes_ <= max_) {
      kept_.append(piece.substr(i, len));
    } else if (kept_before) {
      kept_.resize(text_start_);
    }
    i = j;
    if (quote) {
      end_text();
      kept_ += '"';
      in_text_ = false;
      ++i;
    }
  }
}

void Transfer_reader::end_text() {
  if (depth_ == 1 && expect_key_) key_ = lowercase_ascii(std::string_view(kept_).substr(text_start_));
  if (text_bytes_ <= max_) return;
  // The list's elements open at depth 3; a string directly in the list, at depth 2, belongs to no
  // message.
  if (!in_messages_ || depth_ < 3) {
    oversized_elsewhere_ = true;
  } else if (!refused_.empty() && refused_.back().index == index_) {
    refused_.back().bytes = std::max(refused_.back().bytes, text_bytes_);
  } else {
    refused_.push_back({index_, text_bytes_});
  }
}

void Transfer_reader::structural(char c) {
  switch (c) {
    case '{':
    case '[':
      if (c == '[' && depth_ == 1 && !expect_key_ && key_ == "messages") {
        // A repeated key: the decoder keeps the last list, and so does this.
        in_messages_ = true;
        index_ = 0;
        refused_.clear();
      }
      ++depth_;
      if (depth_ == 1) expect_key_ = c == '{';
      break;
    case '}':
    case ']':
      --depth_;
      if (depth_ == 1) in_messages_ = false;
      break;
    case ',':
      if (depth_ == 1) expect_key_ = true;
      if (depth_ == 2 && in_messages_) ++index_;
      break;
    case ':':
      if (depth_ == 1) expect_key_ = false;
      break;
    default:
      break;
  }
}

Transfer_reader::Result Transfer_reader::finish() {
  if (oversized_elsewhere_) throw Failure("Transfer answer: oversized text outside the messages");
  Result r{protocol::out::transfer_of_rpc(jsonrpc::of_string(kept_)), std::move(refused_)};
  // Leaves only indexes that are valid in the decoded list.
  std::erase_if(r.refused, [&](const Refused& x) { return x.index >= r.answer.messages.size(); });
  return r;
}

}  // namespace q4::message_switch_core
