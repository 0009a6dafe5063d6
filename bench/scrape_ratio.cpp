// The cost of a scrape against a bare run of the ftpwho it runs, measured on the real binary.
//
// For each traces setting and each report size it starts the exporter with ftpwho on a private
// PATH, then alternates a bare run of that same ftpwho (spawned, its output read from a pipe,
// reaped) with a scrape of /metrics over loopback, so that both see the same load on a shared
// machine, and prints min and median of each and their ratios. Every loop is bounded in count
// and time; the exporter is stopped by its PID.
//
//   scrape_ratio EXPORTER FTPWHO [--sessions 1,10,...] [--label TEXT] [--iterations N]
//                [--seconds S] [--modes off,on,on-pipe] [--exporter_args A,B]
//                [--ftpwho_args A,B] [--aim TEXT]
//
// With --sessions the ftpwho is the fake one (bench/fake_ftpwho.c), told the number of sessions
// through QM_FAKE_SESSIONS; without it, one row per mode is measured with the ftpwho as it is
// (the real one), labelled with --label. --exporter_args adds flags to the exporter (such as
// --scoreboard_file=PATH, so that its scrapes read the scoreboard instead of running ftpwho) and
// --ftpwho_args gives the bare run its arguments (such as -f,PATH).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string exporter;
  std::string ftpwho;
  std::vector<long> sessions;  // empty: the ftpwho as it is
  std::string label = "real";
  int iterations = 60;
  double seconds = 6;
  std::vector<std::string> modes = {"off", "on", "on-pipe"};
  std::vector<std::string> exporter_args;  // further flags of the exporter
  std::vector<std::string> ftpwho_args;    // arguments of the bare ftpwho run
  std::string aim;                         // the aim column, when not the built-in one
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Spawns `argv` with `env`, its standard output and standard error on one pipe that the caller
// reads; standard input and any other stream from the given descriptors.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int stdout_fd, int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A bare run: spawn, read the pipe to its end, reap. False when it did not run cleanly.
bool BareRun(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env, std::string& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = Spawn(argv, env, fds[1], fds[1]);
  ::close(fds[1]);
  out.clear();
  char buffer[64 * 1024];
  for (ssize_t n; pid > 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && status == 0;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// One GET of /metrics on a new connection, read until the server closes it (10 s at most).
bool Scrape(int port, std::string& reply) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  static const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return false;
  }
  reply.clear();
  char buffer[64 * 1024];
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find("\nproftpd_up 1") != std::string::npos;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The exporter under test, with ftpwho on a private PATH; stopped by its PID when it goes.
class RunningExporter {
 public:
  RunningExporter(const Options& options, const std::string& dir, const std::string& mode,
                  const std::vector<std::string>& env) {
    port_ = FreePort();
    const std::string config = dir + "/config.yaml";
    std::ofstream(config) << "address: 127.0.0.1\nport: " << port_ << "\nlog:\n  level: info\n"
                          << "  log_path: " << dir << "/quay-meter.log\n";
    std::vector<std::string> argv = {options.exporter, "--config", config};
    if (mode == "off") argv.push_back("--scrape_traces=false");
    argv.insert(argv.end(), options.exporter_args.begin(), options.exporter_args.end());
    int stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (mode == "on-pipe") {
      // A reader that keeps up, as journald does; what it reads is dropped.
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) == 0) {
        ::close(stderr_fd);
        stderr_fd = fds[1];
        drain_fd_ = fds[0];
        drain_ = std::thread([fd = drain_fd_] {
          char buffer[64 * 1024];
          while (::read(fd, buffer, sizeof buffer) > 0) {
          }
        });
      }
    }
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = Spawn(argv, env, null_out, stderr_fd);
    ::close(null_out);
    ::close(stderr_fd);
  }
  ~RunningExporter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto end = Clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (drain_.joinable()) drain_.join();
    if (drain_fd_ >= 0) ::close(drain_fd_);
  }
  // Waits (10 s at most) until it answers a scrape.
  bool Ready() const {
    std::string reply;
    for (int i = 0; i < 200; ++i) {
      if (Scrape(port_, reply)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  int drain_fd_ = -1;
  std::thread drain_;
};

struct Figures {
  double bare_min = 0, bare_median = 0, scrape_min = 0, scrape_median = 0;
  int runs = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::optional<Figures> Measure(const Options& options, const std::string& dir,
                               const std::string& mode, std::optional<long> sessions) {
  std::vector<std::string> env = {"PATH=" + dir + "/bin", "LANG=C"};
  if (sessions) env.push_back("QM_FAKE_SESSIONS=" + std::to_string(*sessions));
  RunningExporter exporter(options, dir, mode, env);
  if (!exporter.Ready()) return std::nullopt;
  const std::string ftpwho = dir + "/bin/ftpwho";
  std::string out;
  for (int i = 0; i < 3; ++i) {
    BareRun(ftpwho, options.ftpwho_args, env, out);
    Scrape(exporter.port(), out);
  }
  std::vector<double> bare, scrape;
  const auto end = Clock::now() + std::chrono::duration<double>(options.seconds);
  for (int i = 0; i < options.iterations && Clock::now() < end; ++i) {
    const auto t0 = Clock::now();
    const bool ran = BareRun(ftpwho, options.ftpwho_args, env, out);
    const auto t1 = Clock::now();
    const bool scraped = Scrape(exporter.port(), out);
    const auto t2 = Clock::now();
    if (!ran || !scraped) return std::nullopt;
    bare.push_back(Micros(t1 - t0));
    scrape.push_back(Micros(t2 - t1));
  }
  Figures f;
  f.runs = static_cast<int>(bare.size());
  f.bare_min = *std::min_element(bare.begin(), bare.end());
  f.scrape_min = *std::min_element(scrape.begin(), scrape.end());
  f.bare_median = Median(bare);
  f.scrape_median = Median(scrape);
  return f;
}

// The aims the figures are held to, by traces mode and report size.
std::string Aim(const std::string& mode, std::optional<long> sessions) {
  static const std::map<std::pair<std::string, long>, std::string> aims = {
      {{"off", 100}, "<= 1.3"},
      {{"off", 1000}, "<= 1.5"},
      {{"off", 10000}, "<= 2"},
      {{"on-pipe", 1000}, "<= 2.5"},
  };
  if (!sessions) return "<= 1.1 (median)";
  const auto it = aims.find({mode, *sessions});
  return it == aims.end() ? "" : it->second;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s EXPORTER FTPWHO [--sessions 1,10] [--label TEXT] "
                 "[--iterations N] [--seconds S] [--modes off,on,on-pipe]\n",
                 argv[0]);
    return 2;
  }
  Options options;
  options.exporter = argv[1];
  options.ftpwho = argv[2];
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--sessions") {
      for (const std::string& s : Split(value)) options.sessions.push_back(std::stol(s));
    } else if (flag == "--label") {
      options.label = value;
    } else if (flag == "--iterations") {
      options.iterations = std::stoi(value);
    } else if (flag == "--seconds") {
      options.seconds = std::stod(value);
    } else if (flag == "--modes") {
      options.modes = Split(value);
    } else if (flag == "--exporter_args") {
      options.exporter_args = Split(value);
    } else if (flag == "--ftpwho_args") {
      options.ftpwho_args = Split(value);
    } else if (flag == "--aim") {
      options.aim = value;
    }
  }
  char dir_template[] = "/tmp/qm-scrape-ratio-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  ::mkdir((dir + "/bin").c_str(), 0755);
  if (::symlink(options.ftpwho.c_str(), (dir + "/bin/ftpwho").c_str()) != 0) return 1;

  std::printf("scrape / bare ftpwho (%s), load average %s\n",
              options.sessions.empty() ? options.label.c_str() : "fake ftpwho from C",
              LoadAverage().c_str());
  std::printf("  %-9s %-8s %5s %21s %21s %15s  %s\n", "sessions", "traces", "runs",
              "bare min/median us", "scrape min/median us", "ratio min/med", "aim");
  std::vector<std::optional<long>> sizes;
  for (long s : options.sessions) sizes.emplace_back(s);
  if (sizes.empty()) sizes.emplace_back(std::nullopt);
  int failures = 0;
  for (const std::optional<long>& sessions : sizes) {
    for (const std::string& mode : options.modes) {
      const std::string size = sessions ? std::to_string(*sessions) : options.label;
      const std::optional<Figures> f = Measure(options, dir, mode, sessions);
      if (!f) {
        std::printf("  %-9s %-8s  the exporter or ftpwho did not run\n", size.c_str(),
                    mode.c_str());
        ++failures;
        continue;
      }
      std::printf("  %-9s %-8s %5d %10.0f / %-8.0f %10.0f / %-8.0f %6.2f / %-6.2f  %s\n",
                  size.c_str(), mode.c_str(), f->runs, f->bare_min, f->bare_median, f->scrape_min,
                  f->scrape_median, f->scrape_min / f->bare_min, f->scrape_median / f->bare_median,
                  options.aim.empty() ? Aim(mode, sessions).c_str() : options.aim.c_str());
      std::fflush(stdout);
    }
  }
  std::printf(
      "  traces: off = --scrape_traces=false, stderr to /dev/null; on = stderr to "
      "/dev/null; on-pipe = stderr to a pipe read as fast as it fills\n");
  std::string cleanup = "rm -rf '" + dir + "'";
  (void)!std::system(cleanup.c_str());
  return failures == 0 ? 0 : 1;
}
