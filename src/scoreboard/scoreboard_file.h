// ProFTPD's scoreboard file, read the way ftpwho reads it: a header (magic, version, the daemon's
// pid and start time) and one fixed-size entry per slot, a slot in use when its pid is not 0.
//
// The layout is ProFTPD's own (pr_scoreboard_header_t and pr_scoreboard_entry_t in its
// scoreboard.h), restated here so that the exporter does not depend on ProFTPD's development
// files; a test holds the two against each other where the header is installed. The file is
// written by the daemon on the same machine, so it is read in the machine's own byte order and
// alignment.
//
// Thread-safety: ReadScoreboard has no shared state and may run on several threads at once.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace qm::scoreboard {

// The magic number every scoreboard starts with, and the one layout version this reader knows
// (ProFTPD's PR_SCOREBOARD_VERSION, unchanged since 1.3.3).
inline constexpr unsigned long kMagic = 0xdeadbeefUL;
inline constexpr unsigned long kVersion = 0x01040003UL;

// ProFTPD's PR_TUNABLE_SCOREBOARD_BUFFER_SIZE, the size of the longer text fields.
inline constexpr std::size_t kTextBufferSize = 80;

struct Header {
  unsigned long magic;
  unsigned long version;
  pid_t daemon_pid;  // 0 when ProFTPD runs from inetd
  time_t uptime;     // when the daemon wrote the header
};

// One slot; the texts are NUL-terminated unless they fill their field.
struct Entry {
  pid_t pid;  // 0: a free slot
  uid_t uid;
  gid_t gid;
  char user[32];  // "(none)" until the client has logged in
  int server_port;
  char server_addr[80];  // "<address>:<port>"
  char server_label[32];
  char client_addr[INET6_ADDRSTRLEN];
  char client_name[kTextBufferSize];
  char class_name[32];
  char protocol[32];
  char cwd[kTextBufferSize];
  char cmd[65];  // "idle" between commands
  char cmd_arg[kTextBufferSize];
  time_t begin_idle;
  time_t begin_session;
  off_t xfer_size;  // bytes the transfer will move, when known (downloads)
  off_t xfer_done;  // bytes it has moved so far
  off_t xfer_len;
  unsigned long xfer_elapsed;
};

// A field's text: up to its first NUL, or the whole field when it has none.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
  std::size_t size = 0;
  while (size < N && field[size] != '\0') ++size;
  return std::string_view(field, size);
}

// What one read found: the header and the slots in use, in file order.
struct Scoreboard {
  Header header{};
  std::vector<Entry> entries;
};

// The largest file read: the header and 50,000 entries (about 31 MB). A bigger file is refused
// rather than read at every scrape.
inline constexpr std::size_t kMaxFileBytes = sizeof(Header) + 50000 * sizeof(Entry);

// Reads the scoreboard at `path` under a read lock on the whole file, the lock ftpwho takes
// (ProFTPD write-locks an entry while it updates it). The lock is tried without blocking and
// tried again until `deadline`; a lock still held then fails the read. Fails, naming the file,
// when it cannot be opened or is no regular file, is shorter than the header, has another magic
// number or version (both versions named), holds entry bytes that are not whole entries, or is
// larger than `max_bytes`.
// The file is read in pieces and each slot in use is handed to `each` in file order, while the lock
// is held, before the header is returned; on a failure `each` may have seen some slots already.
Result<Header> ReadScoreboard(const std::string& path,
                              std::chrono::steady_clock::time_point deadline,
                              const std::function<void(const Entry&)>& each,
                              std::size_t max_bytes = kMaxFileBytes);

// The same for a reader that must not wait (the event loop): tries the lock once, and reads
// nothing and returns none when ProFTPD holds it or when the file is larger than `quick_bytes`,
// too large to be read without keeping the reader busy for long (such a file is for
// ReadScoreboard, up to `max_bytes`). Fails as ReadScoreboard does otherwise.
Result<std::optional<Header>> TryReadScoreboard(const std::string& path,
                                                const std::function<void(const Entry&)>& each,
                                                std::size_t quick_bytes,
                                                std::size_t max_bytes = kMaxFileBytes);

// The same, keeping every slot in use: for tests and tools, not for every scrape.
Result<Scoreboard> ReadScoreboard(const std::string& path,
                                  std::chrono::steady_clock::time_point deadline,
                                  std::size_t max_bytes = kMaxFileBytes);

}  // namespace qm::scoreboard
