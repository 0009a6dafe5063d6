// Where the reading of one followed log stands, as far as a restart needs it: for each file held,
// its identity, the position of the first line not yet handed over, and hashes of the bytes that
// tell it from a rewritten file. No byte of the log itself.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <vector>

namespace qm::state {

struct FileMark {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t offset = 0;     // the start of the first line not handed over yet
  bool skipping = false;        // inside an overlong line already counted, until its newline
  std::uint32_t headBytes = 0;  // the file's first bytes, as far as known
  std::uint64_t headHash = 0;
  std::uint32_t tailBytes = 0;  // the bytes just before offset
  std::uint64_t tailHash = 0;

  bool operator==(const FileMark&) const = default;
};

struct LogMark {
  // Whether a file that the path names next is opened at its end (nothing read yet) or read whole.
  bool openAtEnd = true;
  // The file the path named, when one was open, first; then the old files still read.
  bool hasCurrent = false;
  std::vector<FileMark> files;

  bool operator==(const LogMark&) const = default;
};

// The most of a file's first bytes and of the bytes before the position that a mark hashes.
inline constexpr std::uint32_t kMarkHeadBytes = 256;
inline constexpr std::uint32_t kMarkTailBytes = 64;

}  // namespace qm::state
