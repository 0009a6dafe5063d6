// Writes synthetic ProFTPD scoreboard files: a header and entries as the daemon lays them out,
// with free slots and raw bytes where a test wants a damaged file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>

#include "scoreboard/scoreboard_file.h"

namespace qm::scoreboard::testing {

template <std::size_t N>
void SetText(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

// A logged-in session on the given server, idle unless `cmd` says otherwise.
inline Entry MakeEntry(pid_t pid, std::string_view user, std::string_view cmd = "idle",
                       std::time_t now = std::time(nullptr)) {
  Entry entry{};
  entry.pid = pid;
  SetText(entry.user, user);
  SetText(entry.cmd, cmd);
  SetText(entry.class_name, "default");
  SetText(entry.protocol, "ftp");
  SetText(entry.server_addr, "127.0.0.1:21");
  SetText(entry.server_label, "Debian");
  SetText(entry.client_addr, "127.0.0.1");
  entry.server_port = 21;
  entry.begin_session = now - 300;
  entry.begin_idle = now - 120;
  return entry;
}

// A write lock on the first entry of the file, as ProFTPD holds one while it updates an entry;
// released by Release or when the object goes.
class EntryWriteLock {
 public:
  explicit EntryWriteLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = sizeof(Header);
    lock.l_len = sizeof(Entry);
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  EntryWriteLock(const EntryWriteLock&) = delete;
  EntryWriteLock& operator=(const EntryWriteLock&) = delete;
  ~EntryWriteLock() { Release(); }

  bool held() const { return held_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);  // closing the open file description drops its lock
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

class ScoreboardBuilder {
 public:
  explicit ScoreboardBuilder(pid_t daemon_pid = 4242, std::time_t uptime = std::time(nullptr)) {
    header_.magic = kMagic;
    header_.version = kVersion;
    header_.daemon_pid = daemon_pid;
    header_.uptime = uptime;
  }

  Header& header() { return header_; }

  ScoreboardBuilder& Add(const Entry& entry) {
    entries_.append(reinterpret_cast<const char*>(&entry), sizeof(entry));
    return *this;
  }
  ScoreboardBuilder& FreeSlot() { return Add(Entry{}); }
  ScoreboardBuilder& RawBytes(std::string_view bytes) {
    entries_.append(bytes);
    return *this;
  }

  std::string Bytes() const {
    return std::string(reinterpret_cast<const char*>(&header_), sizeof(header_)) + entries_;
  }

  void WriteTo(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << Bytes();
  }

 private:
  Header header_{};
  std::string entries_;
};

}  // namespace qm::scoreboard::testing
