// One line of ProFTPD's transfer log (the xferlog format), read in one pass without a regular
// expression. Only what the transfer metrics need is kept: the file name, the user and the host
// are checked for presence only, bytes included, and dropped, so they can never reach a label
// value. A file name is written as the client's bytes: Latin-1 names are as real as UTF-8 ones.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::transfers {

// A line records a transfer, either way, or a deletion: the xferlog format calls it direction "d".
enum class Direction { kDownload, kUpload, kDelete };
enum class Completion { kComplete, kIncomplete };

// Download and upload, the directions of a transfer.
inline constexpr int kTransferDirectionCount = 2;
inline constexpr int kCompletionCount = 2;

// The label value of a direction ("download", "upload"; "delete", which is no transfer) or
// completion ("complete", "incomplete").
std::string_view DirectionName(Direction direction);
std::string_view CompletionName(Completion completion);

struct Transfer {
  Direction direction = Direction::kDownload;
  Completion completion = Completion::kComplete;
  std::uint64_t bytes = 0;
  double seconds = 0;
};

// The outcome of reading a line: a transfer, or why the line could not be read (a static text).
struct ParsedLine {
  bool ok = false;
  Transfer transfer;
  std::string_view reason;
};

// Reads one line, without its newline. The user name may hold blanks (an anonymous user's is the
// password the client gave), so the fields before it are taken from the front (the date's five
// words, transfer time, host, size, file name, type, action flag, direction, access mode) and the
// four after it from the back. Refuses NUL bytes, too few fields and used fields out of range.
ParsedLine ParseXferlogLine(std::string_view line);

}  // namespace qm::transfers
