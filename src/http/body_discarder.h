// Reads a request body that no route wants and drops it as it arrives: a body of declared length,
// or a chunked one, whose framing it checks byte by byte. Nothing of the body is kept.
//
// A chunked body carries text of its own besides its data: chunk extensions and trailer fields.
// They are bounded as a header block is (kHeaderLimit bytes together, so at most 2,048 trailer
// fields, each at least "x:" and its line end), and the whole body, framing included, by
// kDiscardLimit: a client cannot make the server keep, or work through, more than that for one
// request. A chunked body is taken in whatever pieces the connection reads, so the work of one
// call is bounded by the bytes it is given.
//
// Thread-safety: none; one per request, used by its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::http {

class BodyDiscarder {
 public:
  enum class State {
    kReading,         // more of the body is to come
    kDone,            // the body has ended; what follows it is the next request
    kTooLong,         // the body runs past kDiscardLimit: not worth reading to its end
    kFieldsTooLarge,  // chunk extensions and trailer fields run past kHeaderLimit
    kMalformed,       // the chunked framing is broken
  };

  // A body of `length` bytes (none: an empty body).
  explicit BodyDiscarder(std::uint64_t length = 0);
  static BodyDiscarder Chunked();

  // Drops the body's bytes from the front of `data`, never a byte past the body's end, until the
  // state is no longer kReading; returns how many bytes it took.
  std::size_t Take(std::string_view data);
  State state() const { return state_; }

 private:
  // Where a chunked body's reader stands.
  enum class Step : std::uint8_t {
    kSizeStart,   // before a chunk's size
    kSize,        // in a chunk's size
    kExtension,   // after a chunk's size, before the CR of its line
    kSizeEnd,     // the CR of a chunk's size line read
    kData,        // in a chunk's data
    kDataCr,      // after a chunk's data, before its CR
    kDataLf,      // after a chunk's data and its CR
    kFieldStart,  // at the start of a trailer line, or of the empty line that ends the body
    kFieldName,   // in a trailer field's name
    kFieldValue,  // after a trailer field's colon
    kFieldEnd,    // the CR of a trailer line read
    kLastLf,      // the CR of the empty line read
  };

  std::size_t TakeChunked(std::string_view data);
  // One byte of the framing; a fault sets state_.
  void Frame(char c);
  void AddSizeDigit(char c);
  void Extension(char c);
  void Trailer(char c);
  // Counts a byte of extensions or trailer fields against their bound; false past it.
  bool Charge();
  void Fail(State state) { state_ = state; }

  State state_ = State::kReading;
  bool chunked_ = false;
  Step step_ = Step::kSizeStart;
  bool extension_begun_ = false;  // the ';' of the current size line's extensions was read
  int size_digits_ = 0;           // significant hex digits of the current chunk size
  std::uint64_t left_ = 0;        // bytes of data left: of the body, or of the current chunk
  std::size_t body_left_ = 0;     // bytes a chunked body may still take, framing included
  std::size_t fields_left_ = 0;   // bytes its extensions and trailer fields may still take
};

}  // namespace qm::http
