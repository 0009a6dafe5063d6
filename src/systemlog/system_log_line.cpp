#include "systemlog/system_log_line.h"

#include <cstddef>

#include "text/ascii.h"

namespace qm::systemlog {
namespace {

using namespace std::string_view_literals;

// The label values, in the order of the indices below.
constexpr std::array<std::string_view, 2> kLoginKinds = {"user"sv, "anonymous"sv};
enum LoginKind { kUser, kAnonymous };

constexpr std::array<std::string_view, 5> kFailureReasons = {
    "incorrect_password"sv, "no_such_user"sv, "denied"sv, "root_login"sv, "other"sv};
enum FailureReason { kIncorrectPassword, kNoSuchUser, kDenied, kRootLogin, kOtherReason };

// The directives whose limits ProFTPD names when it refuses a connection; the first six in the
// words "Connection refused (DIRECTIVE ...)".
constexpr std::array<std::string_view, 9> kLimits = {
    "MaxClients"sv,        "MaxClientsPerClass"sv,    "MaxClientsPerHost"sv,
    "MaxClientsPerUser"sv, "MaxConnectionsPerHost"sv, "MaxHostsPerUser"sv,
    "MaxLoginAttempts"sv,  "MaxInstances"sv,          "MaxConnectionRate"sv};
enum Limit { kMaxLoginAttempts = 6, kMaxInstances = 7, kMaxConnectionRate = 8 };
constexpr std::size_t kRefusedLimits = 6;

constexpr std::array<std::string_view, 5> kTimeouts = {"TimeoutIdle"sv, "TimeoutLogin"sv,
                                                       "TimeoutNoTransfer"sv, "TimeoutSession"sv,
                                                       "TimeoutStalled"sv};
enum Timeout { kIdle, kLogin, kNoTransfer, kSession, kStalled };

constexpr std::array<std::string_view, 3> kProtocols = {"ftp"sv, "ssh2"sv, "other"sv};
enum Protocol { kFtp, kSsh2, kOtherProtocol };

constexpr std::array<std::string_view, 1> kNoLabel = {""sv};

SystemLogLine Counted(Event event, int value) { return {LineKind::kEvent, event, value, {}}; }
SystemLogLine Uncounted() { return {}; }
SystemLogLine Unreadable(std::string_view reason) {
  return {LineKind::kUnreadable, Event::kLogin, 0, reason};
}

// The start of ProFTPD's own timestamp, "2026-12-18 03:39:27,494 ": a line that begins so comes
// from a SystemLog file, which holds ProFTPD's lines only.
bool HasSystemLogTime(std::string_view line) {
  constexpr std::string_view kForm = "0000-00-00 00:00:00,000 ";
  if (line.size() < kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    if (kForm[i] == '0' ? !IsDigit(line[i]) : line[i] != kForm[i]) return false;
  }
  return true;
}

// Where NAME (with its '[') starts as a word of its own, or npos.
std::size_t FindWord(std::string_view line, std::string_view name) {
  for (std::size_t at = line.find(name); at != std::string_view::npos;
       at = line.find(name, at + 1)) {
    if (at == 0 || line[at - 1] == ' ') return at;
  }
  return std::string_view::npos;
}

// Where the process id after "proftpd[" starts, or npos. LogOptions +RoleBasedProcessLabels names
// the process in its file by role instead: "daemon[PID] " and "session[PID] ", followed by a blank
// where a program in syslog has a colon.
std::size_t FindProcessId(std::string_view line) {
  if (const std::size_t at = FindWord(line, "proftpd["); at != std::string_view::npos) {
    return at + 8;
  }
  for (const std::string_view role : {std::string_view("session["), std::string_view("daemon[")}) {
    const std::size_t at = FindWord(line, role);
    if (at == std::string_view::npos) continue;
    std::size_t end = at + role.size();
    while (end < line.size() && IsDigit(line[end])) ++end;
    if (end > at + role.size() && line.substr(end).starts_with("] ")) return at + role.size();
  }
  return std::string_view::npos;
}

// Drops one trailing '.', which ProFTPD before 1.3.6 put after some of its texts.
std::string_view WithoutDot(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

FailureReason ReasonOf(std::string_view reason) {
  reason = WithoutDot(reason);
  if (reason == "Incorrect password") return kIncorrectPassword;
  if (reason == "No such user found") return kNoSuchUser;
  if (reason == "Limit access denies login" || reason == "User in /etc/ftpusers" ||
      reason.starts_with("Invalid shell: ")) {
    return kDenied;
  }
  return kOtherReason;
}

// "USER NAME..." or "ANON NAME...": NAME is the client's, so only the line's end is trusted.
SystemLogLine ReadUserText(std::string_view text, LoginKind kind) {
  if (text.ends_with(": Login successful.")) return Counted(Event::kLogin, kind);
  constexpr std::string_view kFailed = " (Login failed): ";
  if (const std::size_t at = text.rfind(kFailed); at != std::string_view::npos) {
    return Counted(Event::kLoginFailure, ReasonOf(text.substr(at + kFailed.size())));
  }
  if (kind == kUser && text.rfind(": no such user found from ") != std::string_view::npos) {
    return Counted(Event::kLoginFailure, kNoSuchUser);
  }
  const std::string_view end = WithoutDot(text);
  if (end.ends_with(": AnonRejectPasswords denies login") ||
      end.ends_with(": Limit access denies login")) {
    return Counted(Event::kLoginFailure, kDenied);
  }
  return Uncounted();
}

// "Connection refused (DIRECTIVE ...)".
SystemLogLine ReadRefused(std::string_view rest) {
  const std::size_t end = rest.find_first_of(" )");
  if (end == std::string_view::npos) return Uncounted();
  const std::string_view directive = rest.substr(0, end);
  for (std::size_t i = 0; i < kRefusedLimits; ++i) {
    if (directive == kLimits[i]) return Counted(Event::kRefused, static_cast<int>(i));
  }
  return Uncounted();
}

// TEXT, the words ProFTPD logged; matched on its first letter, so that most lines need one or two
// comparisons.
SystemLogLine ReadText(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  if (text.size() < 4) return Uncounted();
  switch (text[0]) {
    case 'U':
      if (text.starts_with("USER ")) return ReadUserText(text.substr(5), kUser);
      break;
    case 'A':
      if (text.starts_with("ANON ")) return ReadUserText(text.substr(5), kAnonymous);
      break;
    case 'C':
      if (text.starts_with("Connection refused (")) return ReadRefused(text.substr(20));
      if (text == "Client session idle timeout, disconnected") {
        return Counted(Event::kTimeout, kIdle);
      }
      break;
    case 'M':
      if (text.starts_with("Maximum login attempts (") &&
          text.ends_with(") exceeded, connection refused")) {
        return Counted(Event::kRefused, kMaxLoginAttempts);
      }
      if (text.ends_with(") reached, new connection denied")) {
        if (text.starts_with("MaxInstances (")) return Counted(Event::kRefused, kMaxInstances);
        if (text.starts_with("MaxConnectionRate (")) {
          return Counted(Event::kRefused, kMaxConnectionRate);
        }
      }
      break;
    case 'S':
      if (WithoutDot(text) == "SECURITY VIOLATION: Root login attempted") {
        return Counted(Event::kLoginFailure, kRootLogin);
      }
      break;
    case 'D':
      if (text.starts_with("Data transfer stall timeout: ")) {
        return Counted(Event::kTimeout, kStalled);
      }
      break;
    case 'L':
      if (text == "Login timeout exceeded, disconnected") return Counted(Event::kTimeout, kLogin);
      break;
    case 'P':
      if (text.starts_with("ProFTPD ") && text.ends_with(" standalone mode STARTUP")) {
        return Counted(Event::kDaemonStart, 0);
      }
      break;
    default:
      break;
  }
  // "PROTOCOL session opened." and "PROTOCOL no transfer timeout, disconnected", PROTOCOL one word.
  const std::size_t blank = text.find(' ');
  const std::string_view protocol = text.substr(0, blank);
  const std::string_view rest = text.substr(blank == std::string_view::npos ? text.size() : blank);
  if (rest == " session opened.") {
    return Counted(Event::kSessionOpened, protocol == "FTP"    ? kFtp
                                          : protocol == "SSH2" ? kSsh2
                                                               : kOtherProtocol);
  }
  if (rest == " session timed out, disconnected") return Counted(Event::kTimeout, kSession);
  if (rest == " no transfer timeout, disconnected") return Counted(Event::kTimeout, kNoTransfer);
  return Uncounted();
}

}  // namespace

std::string_view EventLabelName(Event event) {
  switch (event) {
    case Event::kLogin:
      return "kind";
    case Event::kLoginFailure:
      return "reason";
    case Event::kRefused:
      return "limit";
    case Event::kTimeout:
      return "timeout";
    case Event::kSessionOpened:
      return "protocol";
    case Event::kDaemonStart:
      return "";
  }
  return "";
}

std::span<const std::string_view> EventLabelValues(Event event) {
  switch (event) {
    case Event::kLogin:
      return kLoginKinds;
    case Event::kLoginFailure:
      return kFailureReasons;
    case Event::kRefused:
      return kLimits;
    case Event::kTimeout:
      return kTimeouts;
    case Event::kSessionOpened:
      return kProtocols;
    case Event::kDaemonStart:
      return kNoLabel;
  }
  return kNoLabel;
}

SystemLogLine ParseSystemLogLine(std::string_view line) {
  const std::size_t digits = FindProcessId(line);
  if (digits == std::string_view::npos) {
    return HasSystemLogTime(line) ? Unreadable("no proftpd[PID] after the time")
                                  : SystemLogLine{LineKind::kOtherProgram, Event::kLogin, 0, {}};
  }
  std::size_t at = digits;
  while (at < line.size() && IsDigit(line[at])) ++at;
  if (at == digits || at == line.size() || line[at] != ']') {
    return Unreadable("no process id in proftpd[PID]");
  }
  std::string_view rest = line.substr(at + 1);
  if (rest.starts_with(':')) rest.remove_prefix(1);  // syslog's "proftpd[PID]: "
  if (!rest.starts_with(' ')) return Unreadable("nothing after proftpd[PID]");
  rest.remove_prefix(1);

  // "SERVER (CLIENT[IP]): TEXT" (file) or "SERVER (CLIENT[IP]) - TEXT" (syslog); SERVER is a name
  // or an address without blanks, the client's name too, so the first "])" closes the client part.
  // A line of the master process has no client part: "SERVER: TEXT" or "SERVER - TEXT". LogOptions
  // may leave SERVER out.
  const std::size_t blank = rest.find(' ');
  const std::string_view after = rest.substr(blank == std::string_view::npos ? rest.size() : blank);
  std::size_t client = std::string_view::npos;
  if (rest.starts_with('(')) {
    client = 0;
  } else if (after.starts_with(" (")) {
    client = blank + 1;
  }
  if (client != std::string_view::npos) {
    const std::size_t client_end = rest.find("])", client);
    if (client_end == std::string_view::npos) return Unreadable("the client part is not closed");
    rest.remove_prefix(client_end + 2);
    if (rest.starts_with(": ")) return ReadText(rest.substr(2));
    if (rest.starts_with(" - ")) return ReadText(rest.substr(3));
    return Unreadable("no text after the client part");
  }
  if (blank != std::string_view::npos && blank > 0 && rest[blank - 1] == ':') {
    return ReadText(after.substr(1));
  }
  if (after.starts_with(" - ")) return ReadText(after.substr(3));
  return ReadText(rest);
}

}  // namespace qm::systemlog
