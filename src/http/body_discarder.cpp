/*
 * Counts a request body off the incoming bytes and finds where it ends. A body of declared length
 * is a plain countdown; for a chunked one TakeChunked skips data in bulk and passes each framing
 * byte to Frame, which leaves extension text to Extension and trailer lines to Trailer. Position
 * and remaining budgets are kept between calls, so the input may be split at any byte. Once the
 * state has left kReading, Take accepts nothing more.
 */
#include "http/body_discarder.h"

#include <algorithm>

#include "http/grammar.h"
#include "http/wire.h"
#include "text/ascii_case.h"

namespace qm::http {
namespace {

// A chunk size of more hex digits than this (leading zeros aside) overflows 64 bits.
constexpr int kMaxSizeDigits = 16;

// The caller must have checked that c is a hex digit. 'B' is lowered to 'b' and gives 1 + 10 = 11.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return AsciiLower(c) - 'a' + 10;
}

}  // namespace

BodyDiscarder::BodyDiscarder(std::uint64_t length) : left_(length) {
  if (length == 0) state_ = State::kDone;
}

BodyDiscarder BodyDiscarder::Chunked() {
  BodyDiscarder body;
  // The default constructor makes an empty body, which is already kDone, so reading has to be
  // switched on again.
  body.state_ = State::kReading;
  body.chunked_ = true;
  body.body_left_ = kDiscardLimit;
  body.fields_left_ = kHeaderLimit;
  return body;
}

std::size_t BodyDiscarder::Take(std::string_view data) {
  if (state_ != State::kReading) return 0;
  if (chunked_) return TakeChunked(data);
  // The minimum is taken in 64 bits, so the result fits size_t whatever length was declared.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size()));
  left_ -= n;
  if (left_ == 0) state_ = State::kDone;
  return n;
}

std::size_t BodyDiscarder::TakeChunked(std::string_view data) {
  std::size_t at = 0;
  while (at < data.size() && state_ == State::kReading) {
    // left_ is above zero in this step, since a chunk of size zero goes to the trailer instead;
    // each pass therefore moves forward.
    if (step_ == Step::kData) {
      // Within body_left_: the chunk's size was checked against it.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size() - at));
      at += n;
      left_ -= n;
      body_left_ -= n;
      if (left_ == 0) step_ = Step::kDataCr;
      continue;
    }
    // Tested only when another framing byte is waiting, so a body that ends exactly on the limit
    // still counts as done.
    if (body_left_ == 0) {
      state_ = State::kTooLong;
      break;
    }
    --body_left_;
    Frame(data[at++]);
  }
  return at;
}

void BodyDiscarder::Frame(char c) {
  switch (step_) {
    case Step::kSizeStart:
      if (!IsHexDigit(c)) return Fail(State::kMalformed);
      step_ = Step::kSize;
      return AddSizeDigit(c);
    case Step::kSize:
      if (IsHexDigit(c)) return AddSizeDigit(c);
      step_ = Step::kExtension;
      extension_begun_ = false;
      return Extension(c);
    case Step::kExtension:
      return Extension(c);
    case Step::kSizeEnd:
      if (c != '\n') return Fail(State::kMalformed);
      // A size of zero marks the last chunk, and trailer lines follow. A chunk larger than the
      // remaining budget is refused here, before any of its data, which keeps the subtraction from
      // body_left_ from wrapping.
      if (left_ == 0) {
        step_ = Step::kFieldStart;
      } else if (left_ > body_left_) {
        Fail(State::kTooLong);
      } else {
        step_ = Step::kData;
      }
      return;
    case Step::kData:
      return;  // taken in bulk by TakeChunked
    case Step::kDataCr:
      if (c != '\r') return Fail(State::kMalformed);
      step_ = Step::kDataLf;
      return;
    case Step::kDataLf:
      if (c != '\n') return Fail(State::kMalformed);
      step_ = Step::kSizeStart;
      // left_ needs no reset: the data step has run it down to zero, and the next size is built up
      // from there.
      size_digits_ = 0;
      return;
    default:
      return Trailer(c);
  }
}

void BodyDiscarder::AddSizeDigit(char c) {
  const int digit = HexValue(c);
  // Leading zeros are not counted: "001A" has two significant digits and gives 1 * 16 + 10 = 26.
  // Sixteen digits just fill 64 bits, so the shift below cannot overflow.
  if (size_digits_ != 0 || digit != 0) ++size_digits_;
  if (size_digits_ > kMaxSizeDigits) return Fail(State::kMalformed);
  left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
}

// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ): its text is only
// checked for what could end or split the line, as nothing reads it.
void BodyDiscarder::Extension(char c) {
  // The CR is not charged, so a size line without extensions uses none of the extension budget.
  if (c == '\r') {
    step_ = Step::kSizeEnd;
    return;
  }
  if (!Charge()) return;
  if (!extension_begun_) {
    // Only blanks may stand between the size and the first ';': "1A ;x" passes, "1A x" is
    // malformed.
    if (c == ';') {
      extension_begun_ = true;
    } else if (c != ' ' && c != '\t') {
      Fail(State::kMalformed);
    }
    return;
  }
  if (IsControl(c) && c != '\t') Fail(State::kMalformed);
}

// trailer-section = *( field-line CRLF ), then the CRLF that ends the body. A line that starts
// with white space (an obsolete folded line) is refused, as in a header block.
void BodyDiscarder::Trailer(char c) {
  // Every trailer byte is charged, line ends and the closing empty line included.
  if (!Charge()) return;
  switch (step_) {
    case Step::kFieldStart:
      if (c == '\r') {
        step_ = Step::kLastLf;
      } else if (IsTokenChar(c)) {
        // This byte already belongs to the name, so a line starting with ':' is refused and no
        // name is empty.
        step_ = Step::kFieldName;
      } else {
        Fail(State::kMalformed);
      }
      return;
    case Step::kFieldName:
      if (c == ':') {
        step_ = Step::kFieldValue;
      } else if (!IsTokenChar(c)) {
        Fail(State::kMalformed);
      }
      return;
    case Step::kFieldValue:
      if (c == '\r') {
        step_ = Step::kFieldEnd;
      } else if (IsControl(c) && c != '\t') {
        Fail(State::kMalformed);
      }
      return;
    case Step::kFieldEnd:
      if (c != '\n') return Fail(State::kMalformed);
      step_ = Step::kFieldStart;
      return;
    case Step::kLastLf:
      if (c != '\n') return Fail(State::kMalformed);
      // Ends the loop in TakeChunked, which leaves the bytes of the next request untouched.
      state_ = State::kDone;
      return;
    default:
      return;
  }
}

bool BodyDiscarder::Charge() {
  if (fields_left_ == 0) {
    Fail(State::kFieldsTooLarge);
    return false;
  }
  --fields_left_;
  return true;
}

}  // namespace qm::http
