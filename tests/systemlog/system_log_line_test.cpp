/*
 * Feeds log lines to ParseSystemLogLine and checks whether each is read as a counted event with
 * its label value, as a ProFTPD line that counts nothing, as another program's line, or as
 * unreadable. Session texts are kept apart from the line heads they can appear behind, and every
 * text is tried behind every head, so a text's meaning may not depend on how it was logged. Lines
 * that do not fit this scheme are spelled out whole in a second table. Both tables end in the same
 * check, ExpectRead, which compares only what the expected kind makes meaningful.
 */
#include "systemlog/system_log_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/case_name.h"

namespace qm::systemlog {
namespace {

// What a line should be read as: an event with its label value, or a kind without an event.
struct Expected {
  LineKind kind = LineKind::kUncounted;
  // Meaningful for kEvent alone; for the other kinds this default is never compared.
  Event event = Event::kLogin;
  // A view that owns nothing, so it must point at text that outlives the tests, as the string
  // literals in the tables do.
  std::string_view value;
};

Expected Is(Event event, std::string_view value) { return {LineKind::kEvent, event, value}; }
// The three outcomes without an event differ in whose line it is: kUncounted is a ProFTPD line
// that says nothing worth counting, kOther belongs to another program, and kUnreadable is a
// ProFTPD line that is cut or incomplete.
constexpr Expected kUncounted{LineKind::kUncounted};
constexpr Expected kOther{LineKind::kOtherProgram};
constexpr Expected kUnreadable{LineKind::kUnreadable};

// The kind is asserted first because the event and value mean nothing when it differs. A failed
// ASSERT leaves only this function, which is enough here since each test does nothing after
// calling it. The parser's own reason is printed with a wrong kind, to show why a line was
// rejected.
void ExpectRead(std::string_view line, const Expected& want) {
  const SystemLogLine got = ParseSystemLogLine(line);
  ASSERT_EQ(got.kind, want.kind) << line << " (" << got.reason << ")";
  // The wording of the reason is left open, but an unreadable line has to give one.
  if (want.kind == LineKind::kUnreadable) EXPECT_FALSE(got.reason.empty());
  if (want.kind != LineKind::kEvent) return;
  EXPECT_EQ(got.event, want.event) << line;
  // The parser returns the value as an index into the event's list of label values. The index is
  // checked against the list's size before it is used, and then the text is compared, so
  // reordering a list does not break the tables. An event expected with an empty value, such as a
  // daemon start, still needs an entry to point at.
  const auto values = EventLabelValues(got.event);
  ASSERT_LT(static_cast<std::size_t>(got.value), values.size());
  EXPECT_EQ(values[got.value], want.value) << line;
}

// A text ProFTPD logs in a session, as its source (1.3.8) writes it, user names and all.
struct TextCase {
  std::string name;
  std::string text;
  Expected want;
};

// How ProFTPD wraps a session's text: in its own file, and through syslog (after rsyslog's
// traditional prefix, and its high-precision one).
struct Shape {
  // Goes into the test name unchanged, unlike a text's name, so it may contain only letters,
  // digits and '_'.
  std::string name;
  std::string head;  // before the text
};
// Each head ends with the separator that precedes the text: "): " in ProFTPD's own file, ") - "
// through syslog. The client appears as name[address], with both IPv4 and IPv4-mapped IPv6
// addresses, whose colons must not be taken for the end of the head.
const std::vector<Shape> kSessionShapes = {
    {"file", "2026-12-18 03:39:27,494 vm proftpd[12527] 127.0.0.1 (127.0.0.1[127.0.0.1]): "},
    {"file_ipv6",
     "2026-12-18 03:39:27,494 vm proftpd[12527] ftp.example.org "
     "(client.example.net[::ffff:203.0.113.7]): "},
    {"syslog", "Dec 18 03:39:27 vm proftpd[12527]: 127.0.0.1 (127.0.0.1[127.0.0.1]) - "},
    {"syslog_rfc3339",
     "2026-12-18T03:39:27.494113+00:00 vm proftpd[12527]: ftp.example.org "
     "(::ffff:203.0.113.7[::ffff:203.0.113.7]) - "},
};

// A new entry is tested behind every shape, so it must hold for all of them. The user name cases
// are the delicate ones. "a b]) - [c] (Login failed): x" contains both the syslog separator and
// the failure marker, so the head has to end at its first separator and the cause has to come from
// the end of the text. Likewise "x: Login successful." inside a name must not turn a failed login
// into a success. A limit with an unknown name, MaxSomething, counts nothing rather than producing
// a new label value.
const std::vector<TextCase> kTexts = {
    // Failed logins, at the default level (NOTICE).
    {"wrong password", "USER e2euser (Login failed): Incorrect password",
     Is(Event::kLoginFailure, "incorrect_password")},
    {"wrong password before 1.3.6", "USER lori (Login failed): Incorrect password.",
     Is(Event::kLoginFailure, "incorrect_password")},
    {"unknown user",
     "USER nosuch: no such user found from 127.0.0.1 [127.0.0.1] to 127.0.0.1:27612",
     Is(Event::kLoginFailure, "no_such_user")},
    {"unknown user of an auth module", "USER ghost (Login failed): No such user found",
     Is(Event::kLoginFailure, "no_such_user")},
    {"limit denies", "USER bob (Login failed): Limit access denies login",
     Is(Event::kLoginFailure, "denied")},
    {"limit denies anonymous", "ANON ftp (Login failed): Limit access denies login",
     Is(Event::kLoginFailure, "denied")},
    {"limit denies by class", "USER bob: Limit access denies login.",
     Is(Event::kLoginFailure, "denied")},
    {"anonymous password rejected", "ANON anonymous: AnonRejectPasswords denies login",
     Is(Event::kLoginFailure, "denied")},
    {"ftpusers", "USER root (Login failed): User in /etc/ftpusers",
     Is(Event::kLoginFailure, "denied")},
    {"invalid shell", "USER svc (Login failed): Invalid shell: '/usr/sbin/nologin'",
     Is(Event::kLoginFailure, "denied")},
    {"password expired", "USER old (Login failed): Password expired",
     Is(Event::kLoginFailure, "other")},
    {"pam service", "USER bob (Login failed): Unavailable authentication service",
     Is(Event::kLoginFailure, "other")},
    {"root login", "SECURITY VIOLATION: Root login attempted",
     Is(Event::kLoginFailure, "root_login")},
    // A user name is the client's bytes: the words after it decide.
    {"user name with blanks and brackets",
     "USER a b]) - [c] (Login failed): x (Login failed): Incorrect password",
     Is(Event::kLoginFailure, "incorrect_password")},
    {"user name that looks like a success",
     "USER x: Login successful. (Login failed): Incorrect password",
     Is(Event::kLoginFailure, "incorrect_password")},
    {"user name of invalid UTF-8", "USER \xff\xfe\xc3 (Login failed): Incorrect password",
     Is(Event::kLoginFailure, "incorrect_password")},
    {"user name with blanks, unknown",
     "USER Administrator x: no such user found from h [192.0.2.1] to 192.0.2.2:21",
     Is(Event::kLoginFailure, "no_such_user")},
    // Refused connections.
    {"max login attempts", "Maximum login attempts (2) exceeded, connection refused",
     Is(Event::kRefused, "MaxLoginAttempts")},
    {"max clients", "Connection refused (MaxClients 1)", Is(Event::kRefused, "MaxClients")},
    {"max clients per class", "Connection refused (MaxClientsPerClass internal 5)",
     Is(Event::kRefused, "MaxClientsPerClass")},
    {"max clients per host", "Connection refused (MaxClientsPerHost 3)",
     Is(Event::kRefused, "MaxClientsPerHost")},
    {"max clients per user", "Connection refused (MaxClientsPerUser 2)",
     Is(Event::kRefused, "MaxClientsPerUser")},
    {"max connections per host", "Connection refused (MaxConnectionsPerHost 10)",
     Is(Event::kRefused, "MaxConnectionsPerHost")},
    {"max hosts per user", "Connection refused (MaxHostsPerUser 1)",
     Is(Event::kRefused, "MaxHostsPerUser")},
    {"unknown limit", "Connection refused (MaxSomething 1)", kUncounted},
    // Timeouts.
    {"no transfer", "FTP no transfer timeout, disconnected",
     Is(Event::kTimeout, "TimeoutNoTransfer")},
    {"stalled", "Data transfer stall timeout: 30 seconds", Is(Event::kTimeout, "TimeoutStalled")},
    {"login timeout", "Login timeout exceeded, disconnected", Is(Event::kTimeout, "TimeoutLogin")},
    {"session timeout", "FTP session timed out, disconnected",
     Is(Event::kTimeout, "TimeoutSession")},
    {"idle", "Client session idle timeout, disconnected", Is(Event::kTimeout, "TimeoutIdle")},
    // At SyslogLevel info.
    {"login", "USER e2euser: Login successful.", Is(Event::kLogin, "user")},
    {"anonymous login", "ANON ftp: Login successful.", Is(Event::kLogin, "anonymous")},
    {"ftp session", "FTP session opened.", Is(Event::kSessionOpened, "ftp")},
    {"ssh2 session", "SSH2 session opened.", Is(Event::kSessionOpened, "ssh2")},
    {"other session", "unknown session opened.", Is(Event::kSessionOpened, "other")},
    {"session closed", "FTP session closed.", kUncounted},
    // PAM and other texts count nothing.
    {"pam", "PAM(bob): Authentication failure.", kUncounted},
    {"pam user unknown", "PAM(ghost): User not known to the underlying authentication module.",
     kUncounted},
    {"trailing blank of old syslog", "USER lori (Login failed): Incorrect password. ",
     Is(Event::kLoginFailure, "incorrect_password")},
};

class SessionTextTest : public ::testing::TestWithParam<std::tuple<Shape, TextCase>> {};

// The expectation belongs to the text alone, so a failure in just one shape points at how that
// head is read, and a failure in all of them points at the text.
TEST_P(SessionTextTest, ReadsTheEventInEveryShape) {
  const auto& [shape, text] = GetParam();
  ExpectRead(shape.head + text.text, text.want);
}

INSTANTIATE_TEST_SUITE_P(SystemLog, SessionTextTest,
                         ::testing::Combine(::testing::ValuesIn(kSessionShapes),
                                            ::testing::ValuesIn(kTexts)),
                         [](const auto& info) {
                           // Names have to be unique within the suite, so two texts may not share
                           // one. Blanks and dots are allowed in a text's name because CaseName
                           // encodes them: "wrong password before 1.3.6" behind the first head
                           // becomes file_wrong_password_before_1_2E3_2E6.
                           return std::get<0>(info.param).name + "_" +
                                  test_support::CaseName(std::get<1>(info.param).name);
                         });

// Whole lines: the master process, LogOptions variants, other programs, broken lines.
struct LineCase {
  std::string name;
  std::string line;
  Expected want;
};

// GoogleTest finds this overload through the type's namespace and then prints the case's name
// where it would otherwise dump the bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class WholeLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(WholeLineTest, ReadsTheLine) { ExpectRead(GetParam().line, GetParam().want); }

// Several cases differ only in a detail that decides the kind. The label session[9219] without a
// colon, as in ProFTPD's own file, is accepted, while session[12]: after a syslog prefix is
// another program. The cron line contains "proftpd[1]:" inside a longer word and must not match.
// "vm prof" names no complete program, yet it is unreadable rather than foreign, because the time
// before it has the comma and milliseconds of ProFTPD's own file. A syslog line may lack the
// server and client and still count, but with nothing after the program it is unreadable.
INSTANTIATE_TEST_SUITE_P(
    SystemLog, WholeLineTest,
    ::testing::Values(
        // Written by ProFTPD 1.3.8 here.
        LineCase{"daemon start",
                 "2026-12-18 03:39:26,813 vm proftpd[12499] 127.0.0.1: ProFTPD 1.3.8 (stable) "
                 "(built Fri May 1 2026 20:02:15 UTC) standalone mode STARTUP",
                 Is(Event::kDaemonStart, "")},
        LineCase{"daemon start through syslog",
                 "Dec 18 03:39:26 vm proftpd[12499]: 127.0.0.1 - ProFTPD 1.3.8 (stable) (built "
                 "Fri May 1 2026 20:02:15 UTC) standalone mode STARTUP",
                 Is(Event::kDaemonStart, "")},
        LineCase{"daemon stop",
                 "2026-12-18 03:40:00,001 vm proftpd[12499] 127.0.0.1: ProFTPD 1.3.8 standalone "
                 "mode SHUTDOWN",
                 kUncounted},
        LineCase{"max instances",
                 "2026-12-18 03:40:00,001 vm proftpd[12499] 127.0.0.1: MaxInstances (16) reached, "
                 "new connection denied",
                 Is(Event::kRefused, "MaxInstances")},
        LineCase{"max connection rate through syslog",
                 "Dec 18 03:39:26 vm proftpd[12499]: 127.0.0.1 - MaxConnectionRate (5/1 secs) "
                 "reached, new connection denied",
                 Is(Event::kRefused, "MaxConnectionRate")},
        LineCase{"ipv6 server of the master",
                 "2026-12-18 03:39:26,813 vm proftpd[1] ::1: ProFTPD 1.3.8 (stable) (built x) "
                 "standalone mode STARTUP",
                 Is(Event::kDaemonStart, "")},
        // LogOptions -Timestamp -Hostname, and without the server.
        LineCase{"without time and host",
                 "proftpd[12527] 127.0.0.1 (127.0.0.1[127.0.0.1]): Connection refused "
                 "(MaxClients 1)",
                 Is(Event::kRefused, "MaxClients")},
        LineCase{"without the server",
                 "2026-12-18 03:39:27,494 vm proftpd[12527] (127.0.0.1[127.0.0.1]): USER a "
                 "(Login failed): Incorrect password",
                 Is(Event::kLoginFailure, "incorrect_password")},
        // LogOptions as ProFTPD 1.3.8 wrote them here.
        LineCase{"without time and host, user name with brackets",
                 "proftpd[9026] 127.0.0.1 (127.0.0.1[127.0.0.1]): USER a b]) x: no such user found "
                 "from 127.0.0.1 [127.0.0.1] to 127.0.0.1:25266",
                 Is(Event::kLoginFailure, "no_such_user")},
        LineCase{"role based session label",
                 "2026-12-18 04:08:49,673 vm session[9219] 127.0.0.1 (127.0.0.1[127.0.0.1]): FTP "
                 "session opened.",
                 Is(Event::kSessionOpened, "ftp")},
        LineCase{"role based daemon label without time",
                 "vm daemon[9361] 127.0.0.1: ProFTPD 1.3.8 (stable) (built Fri May 1 2026 20:02:15 "
                 "UTC) standalone mode STARTUP",
                 Is(Event::kDaemonStart, "")},
        LineCase{"a program named session in syslog",
                 "Dec 18 03:39:27 vm session[12]: x (y[z]) - Connection refused (MaxClients 1)",
                 kOther},
        LineCase{"text alone", "Dec 18 03:39:27 vm proftpd[12527]: FTP session opened.",
                 Is(Event::kSessionOpened, "ftp")},
        // Other programs in a syslog file: skipped.
        LineCase{"sshd",
                 "Dec 18 03:39:27 vm sshd[812]: Failed password for root from 192.0.2.1 port "
                 "22 ssh2",
                 kOther},
        LineCase{"cron naming proftpd",
                 "Dec 18 03:39:27 vm CRON[9]: (root) CMD (kill -HUP xproftpd[1]: 1)", kOther},
        LineCase{"kernel", "Dec 18 03:39:27 vm kernel: [ 12.3] eth0: link up", kOther},
        LineCase{"empty", "", kOther},
        // Broken ProFTPD lines.
        LineCase{"cut after the program", "2026-12-18 03:39:27,494 vm proftpd[125", kUnreadable},
        LineCase{"cut in the client",
                 "2026-12-18 03:39:27,494 vm proftpd[12527] 127.0.0.1 (127.0.0.1[12", kUnreadable},
        LineCase{"cut before the program", "2026-12-18 03:39:27,494 vm prof", kUnreadable},
        LineCase{"no text after the client",
                 "2026-12-18 03:39:27,494 vm proftpd[1] 127.0.0.1 (127.0.0.1[127.0.0.1])",
                 kUnreadable},
        LineCase{"nothing after the program", "Dec 18 03:39:27 vm proftpd[12527]:", kUnreadable}),
    [](const auto& info) { return test_support::CaseName(info.param.name); });

}  // namespace
}  // namespace qm::systemlog
