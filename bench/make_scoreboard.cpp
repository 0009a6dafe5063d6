// Writes a synthetic ProFTPD scoreboard of N sessions for the scrape benchmark: a standalone
// daemon's header and entries in a mix of states (idle, authenticating, downloads with progress,
// uploads, listings) on two servers.
//
//   make_scoreboard PATH N
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "scoreboard/scoreboard_file.h"

namespace {

// N is deduced from the array, so the bound follows the field's declared size; a plain pointer
// will not compile here.
template <std::size_t N>
void SetText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  // Copies at most N - 1 bytes, so longer text is cut and the last byte stays zero from the
  // memset.
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Everything follows from i and now, so equal arguments give equal entries.
qm::scoreboard::Entry Session(int i, std::time_t now) {
  static const char* const kCommands[] = {"idle", "idle", "RETR", "STOR", "LIST", "idle"};
  qm::scoreboard::Entry entry{};
  entry.pid = 10000 + i;
  SetText(entry.user, i % 7 == 0 ? "(none)" : "user" + std::to_string(i % 50));
  SetText(entry.cmd, kCommands[i % 6]);
  SetText(entry.cmd_arg, i % 6 == 2 ? "pub/file.bin" : "");
  SetText(entry.class_name, i % 3 == 0 ? "local" : "default");
  SetText(entry.protocol, i % 5 == 0 ? "sftp" : "ftp");
  SetText(entry.server_addr, i % 2 == 0 ? "127.0.0.1:21" : "127.0.0.1:2121");
  SetText(entry.server_label, i % 2 == 0 ? "Main" : "Second");
  SetText(entry.client_addr, "127.0.0.1");
  entry.server_port = i % 2 == 0 ? 21 : 2121;
  entry.begin_session = now - 60 - i % 4000;
  entry.begin_idle = now - i % 300;
  // Only downloads get a total size; uploads have progress alone. Entry 2 is a RETR with 8192 of
  // 1048576 bytes done, entry 3 a STOR with 12288 done and size 0. Progress stays below 100 blocks
  // of 4096, so a download never passes its size.
  entry.xfer_size = i % 6 == 2 ? 1 << 20 : 0;
  entry.xfer_done = i % 6 == 2 || i % 6 == 3 ? 4096 * (i % 100) : 0;
  return entry;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH SESSIONS\n", argv[0]);
    return 2;
  }
  // Text that is not a number parses as 0, which yields a file with a header and no entries.
  const long sessions = std::strtol(argv[2], nullptr, 10);
  const std::time_t now = std::time(nullptr);
  qm::scoreboard::Header header{};
  header.magic = qm::scoreboard::kMagic;
  header.version = qm::scoreboard::kVersion;
  header.daemon_pid = 4242;
  // A start time, not a duration: 90061 seconds back is 1 day, 1 hour, 1 minute and 1 second.
  header.uptime = now - 90061;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(&header), sizeof(header));
  for (long i = 0; i < sessions; ++i) {
    const qm::scoreboard::Entry entry = Session(static_cast<int>(i), now);
    out.write(reinterpret_cast<const char*>(&entry), sizeof(entry));
  }
  return out ? 0 : 1;
}
