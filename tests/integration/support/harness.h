// Test harness for integration tests: runs the real quay_meter binary in a private temporary
// directory with a fake ftpwho on a private PATH, and talks HTTP to it over loopback.
//
// Every process started here is stopped by its PID, and every wait is bounded.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qm::testing {

struct HttpReply {
  int status = 0;                              // 0 when the connection failed
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a new loopback connection ("Connection: close").
HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const HeaderList& headers = {}, const std::string& body = "");

// A blocking loopback connection whose reads and writes give up after TIMEOUT_SECONDS (by default
// the harness's bound), from the loopback address SOURCE when given; -1 when it cannot be made.
int ConnectLoopback(int port, int timeout_seconds = 10, const char* source = nullptr);

// A raw HTTP answer as status, headers (lower-case names) and body; status 0 when it has no
// complete header block.
HttpReply ParseHttpReply(const std::string& raw);

// Sends raw bytes on a new loopback connection and returns everything read until the peer closes
// or the bounded wait ends.
std::string RawExchange(int port, const std::string& bytes, int timeout_seconds = 10);

struct ExitResult {
  int status = -1;  // exit status, -1 when killed by a signal
  int signal = 0;   // the signal that ended the process, 0 for a normal exit
  std::string out;
  std::string err;
};

struct ExporterOptions {
  // Arguments after the program name; "--config <dir>/config.yaml" is prepended unless
  // add_config_flag is false.
  std::vector<std::string> args;
  bool add_config_flag = true;
  // Configuration file text; "{port}" and "{dir}" are replaced. Empty: the harness default, which
  // listens on 127.0.0.1:{port} and logs at debug level to {dir}/log/quay-meter.log.
  std::string config_yaml;
  std::string ftpwho_output;               // what the fake ftpwho prints on standard output
  int ftpwho_exit = 0;                     // its exit status
  bool ftpwho_missing = false;             // no ftpwho on the private PATH at all
  std::map<std::string, std::string> env;  // extra environment
  bool wait_until_listening = true;        // poll the port (bounded) before returning
  // Programs and arguments that start the binary in their place (full paths), such as
  // {"/usr/bin/prlimit", "--nofile=1024:8192"}; the binary and its arguments follow them.
  std::vector<std::string> launcher;
  // 1 or 2 to make that standard stream a pipe whose reading end is closed (with SIGPIPE at its
  // default action), as under a log collector that went away; 0 for the usual files.
  int closed_pipe_stream = 0;
};

// A loopback port kept for a binary that is about to start on it. The port stays bound (not
// listening) here for as long as this object lives, so no other pick, in this process or in a
// test running beside it, can take it between the pick and the binary's bind. The socket allows
// address reuse from after its own bind on, so the binary's bind, which asks for address reuse as
// Go's listeners do, still succeeds on it, and connections go to the binary's listening socket.
class ReservedPort {
 public:
  ReservedPort();  // throws when no port in the range is free
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The real binary, started in a private temporary directory on a reserved port.
class Exporter {
 public:
  explicit Exporter(ExporterOptions options = {});
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  int port() const { return port_.port(); }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string log_path() const { return dir_ + "/log/quay-meter.log"; }
  std::string ReadLog() const;

  HttpReply Get(const std::string& target, const HeaderList& headers = {}) const;
  HttpReply Request(const std::string& method, const std::string& target,
                    const HeaderList& headers = {}) const;

  // Replaces what the fake ftpwho prints and its exit status.
  void SetFtpwho(const std::string& output, int exit_status = 0);

  std::string Stdout() const;  // captured so far
  std::string Stderr() const;
  bool Running();

  // Sends the signal by PID and waits (bounded; SIGKILL after the bound) for the exit.
  ExitResult Stop(int signal = SIGTERM);
  // Waits (bounded) for the process to end by itself.
  ExitResult Wait();

 private:
  std::string dir_;
  ReservedPort port_;
  pid_t pid_ = -1;  // negative once the process has been reaped
  int exit_status_ = 0;
};

// Runs the binary to completion (bounded) with the given arguments, a private PATH and the given
// extra environment, and returns its status and output.
ExitResult RunExporter(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       const std::string& working_dir = "");

// Whether this build has AddressSanitizer, whose shadow memory does not fit under an
// address-space limit: the tests that run the binary under one skip there.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The samples of a text exposition: series (name with its labels, as written) to value.
std::map<std::string, double> Samples(const std::string& body);

// The messages of the trace lines on standard error ("2024/05/01 12:34:56 message"), in order;
// the leveled log's lines there have another shape and are left out.
std::vector<std::string> TraceMessages(const std::string& err);

// The processes of a process group that are still alive (zombies and dying ones are dead
// already).
std::vector<pid_t> LiveMembers(pid_t group);

// Held by a test that needs the machine's memory or descriptors to itself (thousands of
// connections, an address-space limit), so that `ctest -j` runs no two of them at once. Waits
// (bounded) for the lock; held() is false when the bound passed.
class HeavyTestLock {
 public:
  explicit HeavyTestLock(int max_seconds = 240);
  ~HeavyTestLock();
  HeavyTestLock(const HeavyTestLock&) = delete;
  HeavyTestLock& operator=(const HeavyTestLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// A line of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long StatusKilobytes(pid_t pid, const std::string& field);

// A loopback port that was free when asked, and may be taken again at once: only for a
// configuration that the binary refuses before it binds. A binary that binds needs a ReservedPort.
int FreePort();
// A new directory under /tmp, removed with its contents when the test process exits normally.
std::string MakeTempDir();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// Polls pred every 20 ms until it holds or the bound passes; returns its last answer.
template <typename Pred>
bool WaitFor(Pred pred, int max_ms = 10000);

}  // namespace qm::testing

#include "integration/support/harness_inl.h"
