/*
 * Runs the exporter binary as a child process in a temporary directory and gives tests the client
 * side to question it: loopback sockets, a small HTTP parser and readers of /proc. An Exporter
 * first writes its fake ftpwho and its config file and only then spawns the binary, whose output
 * goes to files that can be read while it runs. RunExporter is the one-shot form for runs that
 * should end by themselves. Both wait for a bounded time and then kill, so a hung binary fails a
 * test instead of blocking it. A child can be reaped only once, so Exporter keeps the exit status
 * and negates pid_ as soon as it has collected it.
 */
#include "integration/support/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qm::testing {
namespace {

// Milliseconds that Exporter::Wait and RunExporter give the child to end before they send SIGKILL.
constexpr int kBoundMs = 10000;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Changes ASCII letters only, whatever the locale; 32 is the distance from 'A' (65) to 'a' (97).
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed by
// the peer into an error return; without it SIGPIPE would end the whole test process.
bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Ends at the peer's close, at an error or at the socket's receive timeout alike, and returns what
// had arrived by then; the caller cannot tell the three apart.
std::string ReadUntilClose(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// The environment is built from nothing, so apart from TZ the developer's own variables cannot
// change a result. The extra entries come last and replace a default of the same name, PATH
// included.
std::vector<std::string> BuildEnvironment(const std::string& path,
                                          const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env{{"PATH", path}, {"HOME", "/root"}, {"LANG", "C.UTF-8"}};
  if (const char* tz = std::getenv("TZ")) env["TZ"] = tz;
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts the binary with stdout and stderr going to files; returns the PID.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& working_dir, const std::string& out_path,
            const std::string& err_path, const std::vector<std::string>& launcher = {},
            int closed_pipe_stream = 0) {
  std::vector<char*> argv;
  // argv points into these strings, so the vector must be complete before the first pointer is
  // taken and must live until the execve. With a launcher, argv[0] is the launcher and the binary
  // is one of its arguments.
  std::vector<std::string> copies = launcher;
  copies.push_back(QM_BINARY);
  copies.insert(copies.end(), args.begin(), args.end());
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copies = env;
  std::vector<char*> envp;
  for (auto& e : env_copies) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Everything that allocates is done before the fork. If the test process has other threads, the
  // child may make only async-signal-safe calls, as a lock held by another thread at the fork is
  // never released in it.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit rather than exit: the child must not run the parent's atexit handlers or flush its
    // copied stdio buffers. A failed set-up shows as exit status 127.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Puts the write end of a pipe without a reader in place of stdout (1) or stderr (2), so that
    // writing there fails. SIGPIPE goes back to its default because an ignored signal would stay
    // ignored across the execve.
    if (closed_pipe_stream == 1 || closed_pipe_stream == 2) {
      int fds[2];
      if (::pipe(fds) != 0) ::_exit(127);
      ::close(fds[0]);
      ::dup2(fds[1], closed_pipe_stream);
      ::signal(SIGPIPE, SIG_DFL);
    }
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) ::_exit(127);
    // The signal mask survives execve too; a signal blocked in the test process would otherwise
    // never reach the binary.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Waits up to the bound for pid; returns the wait status, or -1 if it is still running.
int WaitBounded(pid_t pid, int max_ms) {
  // Success also reaps the child, so its PID must not be waited for or signalled afterwards.
  int status = 0;
  const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, max_ms);
  return ended ? status : -1;
}

// Takes the raw status from waitpid, not an exit code: on Linux an exit with 1 arrives as 256.
// Only one of status and signal is set; the other keeps its default.
ExitResult Decode(int wait_status, std::string out, std::string err) {
  ExitResult result;
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
  }
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

// The Exporter constructor fills in {port} and {dir}, also in a config given by the test.
const char* kDefaultConfig =
    "address: 127.0.0.1\n"
    "port: {port}\n"
    "log:\n"
    "  level: debug\n"
    "  log_path: {dir}/log/quay-meter.log\n";

}  // namespace

// Returns a connected socket that the caller must close, or -1. The timeout bounds each single
// send and recv, not the exchange as a whole.
int ConnectLoopback(int port, int timeout_seconds, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Binding to a source address with port 0 lets the kernel choose the port, while the server sees
  // the connection come from that address.
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpReply ParseHttpReply(const std::string& raw) {
  HttpReply reply;
  const std::size_t head_end = raw.find("\r\n\r\n");
  // Without a complete head, as with the empty string of a failed exchange, the reply keeps its
  // default values.
  if (head_end == std::string::npos) return reply;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200" is 12 characters long and its status code starts at index 9.
  if (line.size() < 12) return reply;
  reply.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    const std::size_t first = value.find_first_not_of(' ');
    value = first == std::string::npos ? "" : value.substr(first);
    // Names are stored in lower case, so tests look up "content-type" however the server spells
    // it. Of a repeated header the last value stays.
    reply.headers[Lower(line.substr(0, colon))] = value;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

namespace {

// The directories this test process made, removed with everything in them when it exits
// normally. Only by the process that made them: a forked child that exits leaves them alone.
struct TempDirs {
  std::mutex mu;
  std::vector<std::string> paths;
  // Taken when the first directory is made, and compared at exit to recognise a forked child.
  pid_t owner = ::getpid();
};

TempDirs& MadeTempDirs() {
  static TempDirs* const dirs = [] {
    auto* made = new TempDirs;  // outlives every static destructor that may still use a path
    std::atexit([] {
      TempDirs& all = MadeTempDirs();
      if (::getpid() != all.owner) return;
      std::lock_guard<std::mutex> lock(all.mu);
      for (const std::string& path : all.paths) {
        // A directory that its test has already deleted is no error, and any real error must not
        // stop the removal of the others.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    });
    return made;
  }();
  return *dirs;
}

}  // namespace

// mkdtemp writes the unique name over the XXXXXX in place, so the string is the real path
// afterwards.
std::string MakeTempDir() {
  std::string tmpl = "/tmp/qm-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  TempDirs& dirs = MadeTempDirs();
  std::lock_guard<std::mutex> lock(dirs.mu);
  dirs.paths.push_back(tmpl);
  return tmpl;
}

// A file that is missing or cannot be read gives "", which the /proc readers below rely on when a
// process ends while they look.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The value is cut off at the last space, so label values may contain spaces: a line ending in
// {state="scp upload"} 0 keeps all its labels in the key and gives 0. The lines must carry no
// timestamp, which would be taken for the value.
std::map<std::string, double> Samples(const std::string& body) {
  std::map<std::string, double> samples;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// Keeps the text after the date and time of lines that start with them; lines of another form,
// such as level=error ones, are dropped.
std::vector<std::string> TraceMessages(const std::string& err) {
  static const std::regex kTraceLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> messages;
  std::istringstream in(err);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, kTraceLine)) messages.push_back(m[1]);
  }
  return messages;
}

std::vector<pid_t> LiveMembers(pid_t group) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last ')'. Two characters further on come the state, the parent and the
    // process group.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    fields >> state >> parent >> pgrp;
    // Zombies and dead entries still show in /proc but no longer run.
    if (pgrp == group && state != 'Z' && state != 'X') members.push_back(pid);
  }
  ::closedir(proc);
  return members;
}

// Makes heavy tests of separate processes take turns. It tries ten times a second, so 3 seconds
// mean 30 tries, and then gives up without an error: the caller has to look at whether the lock is
// held. O_CLOEXEC matters because an flock lasts while any copy of the descriptor is open, and a
// spawned exporter would otherwise keep one.
HeavyTestLock::HeavyTestLock(int max_seconds) {
  fd_ = ::open("/tmp/quay_meter-heavy-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  for (int tries = 0; tries < max_seconds * 10; ++tries) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return;
    }
    ::usleep(100 * 1000);
  }
}

HeavyTestLock::~HeavyTestLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

long StatusKilobytes(pid_t pid, const std::string& field) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The colon makes the whole field name match, not just its beginning. stol skips the blanks in
    // front and stops at the unit, so "VmRSS:   5120 kB" gives 5120; -1 means no such field or no
    // such process.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Ports below the kernel's ephemeral range (32768 and up), so that client sockets of a load test
// running at the same time, and their TIME_WAIT remains, never hold the one picked. The bind has
// no address reuse, so it fails on a port that anyone else has bound or reserved.
ReservedPort::ReservedPort() {
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(pick(random)));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Reuse set after the bind: later picks still fail on this port, the binary's bind does not.
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      // The socket stays open and bound but never listens, which holds the port until the
      // destructor closes it.
      fd_ = fd;
      port_ = ntohs(addr.sin_port);
      return;
    }
    ::close(fd);
  }
  throw std::runtime_error("no free loopback port in 20000-32767");
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// The temporary is destroyed before the return, so the port was free a moment ago but nothing
// holds it for the caller.
int FreePort() { return ReservedPort().port(); }

HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const HeaderList& headers, const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The reply is read until the connection closes, so without this header a server that keeps
  // connections alive would hold the read until its timeout.
  request += "Connection: close\r\n\r\n" + body;
  return ParseHttpReply(RawExchange(port, request));
}

// Sends the bytes exactly as given, so a test can send malformed requests. A failed connect or
// send gives "".
std::string RawExchange(int port, const std::string& bytes, int timeout_seconds) {
  const int fd = ConnectLoopback(port, timeout_seconds);
  if (fd < 0) return "";
  std::string data;
  if (SendAll(fd, bytes)) data = ReadUntilClose(fd);
  ::close(fd);
  return data;
}

Exporter::Exporter(ExporterOptions options) : dir_(MakeTempDir()) {
  ::mkdir((dir_ + "/bin").c_str(), 0755);
  if (!options.ftpwho_missing) SetFtpwho(options.ftpwho_output, options.ftpwho_exit);

  const std::string yaml = options.config_yaml.empty() ? kDefaultConfig : options.config_yaml;
  WriteFile(dir_ + "/config.yaml",
            Replace(Replace(yaml, "{port}", std::to_string(port())), "{dir}", dir_));
  std::vector<std::string> args;
  if (options.add_config_flag) args = {"--config", dir_ + "/config.yaml"};
  args.insert(args.end(), options.args.begin(), options.args.end());

  pid_ = Spawn(args, BuildEnvironment(dir_ + "/bin", options.env), dir_, dir_ + "/stdout",
               dir_ + "/stderr", options.launcher, options.closed_pipe_stream);
  if (options.wait_until_listening) {
    WaitFor([&] {
      // A child that has already ended stops the wait at once. The constructor does not report it;
      // the test sees it from Wait or from the first request.
      if (!Running()) return true;
      const int fd = ConnectLoopback(port());
      if (fd < 0) return false;
      ::close(fd);
      return true;
    });
  }
}

Exporter::~Exporter() {
  // Positive only while the child has not been reaped. The check matters because kill with a
  // negative number would signal a process group.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty() && std::getenv("QM_KEEP_TEST_DIRS") == nullptr) {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!std::system(cmd.c_str());
  }
}

std::string Exporter::ReadLog() const { return ReadFile(log_path()); }

HttpReply Exporter::Get(const std::string& target, const HeaderList& headers) const {
  return HttpRequest(port(), "GET", target, headers);
}

HttpReply Exporter::Request(const std::string& method, const std::string& target,
                            const HeaderList& headers) const {
  return HttpRequest(port(), method, target, headers);
}

void Exporter::SetFtpwho(const std::string& output, int exit_status) {
  WriteFile(dir_ + "/ftpwho.out", output);
  const std::string script = dir_ + "/bin/ftpwho";
  const std::string tmp = script + ".new";
  // The output is kept in a file of its own and needs no shell quoting in the script. cat has its
  // full path since PATH does not lead to it.
  WriteFile(tmp, "#!/bin/sh\n/bin/cat '" + dir_ + "/ftpwho.out'\nexit " +
                     std::to_string(exit_status) + "\n");
  ::chmod(tmp.c_str(), 0755);
  ::rename(tmp.c_str(), script.c_str());  // atomic: a running scrape sees the old or the new one
}

std::string Exporter::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Exporter::Stderr() const { return ReadFile(dir_ + "/stderr"); }

bool Exporter::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Asking also reaps a child that has ended. The status can be fetched only this once, so it is
  // stored for a later Wait.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -pid_;  // remember it ended; keep nothing to kill
    exit_status_ = status;
    return false;
  }
  return true;
}

ExitResult Exporter::Stop(int signal) {
  // A child that ended earlier gets no signal, and Wait then returns the status it ended with.
  if (Running()) ::kill(pid_, signal);
  return Wait();
}

// May be called again: once pid_ is negative it only decodes the stored status. A child killed at
// the bound shows SIGKILL as its signal.
ExitResult Exporter::Wait() {
  if (pid_ > 0) {
    int status = WaitBounded(pid_, kBoundMs);
    if (status == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    exit_status_ = status;
    pid_ = -pid_;
  }
  return Decode(exit_status_, Stdout(), Stderr());
}

ExitResult RunExporter(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env,
                       const std::string& working_dir) {
  // The bin directory stays empty and no config file is written, so the binary finds no ftpwho on
  // its default PATH and gets just the arguments of the caller.
  const std::string dir = MakeTempDir();
  ::mkdir((dir + "/bin").c_str(), 0755);
  const pid_t pid =
      Spawn(args, BuildEnvironment(dir + "/bin", env), working_dir.empty() ? dir : working_dir,
            dir + "/stdout", dir + "/stderr");
  int status = WaitBounded(pid, kBoundMs);
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // The output has to be read before the directory that holds it is removed.
  ExitResult result = Decode(status, ReadFile(dir + "/stdout"), ReadFile(dir + "/stderr"));
  const std::string cmd = "rm -rf '" + dir + "'";
  (void)!std::system(cmd.c_str());
  return result;
}

}  // namespace qm::testing
