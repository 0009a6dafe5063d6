// The service's life through the real binary: start, serve, stop on a signal, exit status, and
// what reaches the standard streams and the log file on the way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Asserts that the texts occur in the log in this order.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
  // Each search starts after the previous match, so a text listed twice must occur twice, and a
  // line that appears only earlier in the log does not count. Other lines may stand between the
  // expected ones.
  std::size_t at = 0;
  for (const std::string& text : texts) {
    const std::size_t found = log.find(text, at);
    // A fatal assertion leaves only this helper; the calling test goes on with its next statement.
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << text << "\nlog:\n"
                                        << log;
    at = found + text.size();
  }
}

// The name is the word expected in the log and also the suffix of the test's name, so it may hold
// only letters, digits and underscores.
struct SignalCase {
  int signal;
  const char* name;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class StopOnSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StopOnSignal, ShutsDownGracefullyWithStatusZero) {
  Exporter exporter;
  // A served request proves the exporter is up before the signal is sent.
  ASSERT_EQ(exporter.Get("/healthz").status, 200);
  const ExitResult result = exporter.Stop(GetParam().signal);

  EXPECT_EQ(result.status, 0);
  // Zero here means the process exited by itself; a process killed by the signal would report its
  // number, as the SIGHUP test below expects.
  EXPECT_EQ(result.signal, 0);
  EXPECT_THAT(result.out, StartsWith("Listening and serving quay_meter on [http://127.0.0.1:" +
                                     std::to_string(exporter.port()) + "]\n"));
  // The shutdown notice has no newline after it, so it must be the very last text on standard
  // output.
  EXPECT_THAT(result.out, EndsWith("]\nShutting down server..."));
  ExpectInOrder(
      exporter.ReadLog(),
      {std::string("service received signal: ") + GetParam().name, "Stopping Server",
       "Shutting down server...", "Server gracefully stopped", "Exit exporter server completed"});
}

INSTANTIATE_TEST_SUITE_P(Signals, StopOnSignal,
                         ::testing::Values(SignalCase{SIGTERM, "terminated"},
                                           SignalCase{SIGINT, "interrupt"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lifecycle, OtherSignalsKeepTheirDefaultAction) {
  Exporter exporter;
  ASSERT_EQ(exporter.Get("/healthz").status, 200);
  const ExitResult result = exporter.Stop(SIGHUP);
  // The default action of SIGHUP ends the process, so the result carries a signal and the log
  // shows no shutdown sequence.
  EXPECT_EQ(result.signal, SIGHUP);
  EXPECT_THAT(exporter.ReadLog(), Not(HasSubstr("Stopping Server")));
}

TEST(Lifecycle, PortInUseEndsWithStatusOneAndTheBareError) {
  // Hold the port with a plain listening socket so the exporter cannot bind it.
  Exporter holder;
  ASSERT_EQ(holder.Get("/healthz").status, 200);
  ExporterOptions options;
  // The port is written out from the first exporter, which still holds it, so the second one's
  // bind must fail.
  options.config_yaml = "address: 127.0.0.1\nport: " + std::to_string(holder.port()) +
                        "\nlog:\n  log_path: {dir}/log/quay-meter.log\n";
  // The second exporter never gets to listen, so waiting for that would be pointless; the test
  // waits for its exit instead.
  options.wait_until_listening = false;
  Exporter second(options);
  const ExitResult result = second.Wait();

  EXPECT_EQ(result.status, 1);
  const std::string error =
      "listen tcp 127.0.0.1:" + std::to_string(holder.port()) + ": bind: address already in use";
  // The leading newline requires the error to fill a whole line of its own, with no level prefix
  // before it.
  EXPECT_THAT(result.err, EndsWith("\n" + error + "\n"));
  EXPECT_THAT(result.out, EndsWith("Shutting down server..."));
  // A failed bind goes through the same stopping steps as a signal, after the error has been
  // logged twice, and only the exit status differs.
  ExpectInOrder(second.ReadLog(), {"ListenAndServe Error: " + error + "\n", "Run error: " + error,
                                   "Stopping Server", "Shutting down server...",
                                   "Server gracefully stopped", "Exit exporter server completed"});
}

TEST(Lifecycle, SecondSignalDuringShutdownDoesNotDisturbIt) {
  // A scrape that outlasts the one-second deadline keeps the shutdown busy while more signals
  // arrive.
  ExporterOptions options;
  options.ftpwho_output = "no users connected\n";
  Exporter exporter(options);
  exporter.SetFtpwho("no users connected\n");
  ASSERT_EQ(exporter.Get("/healthz").status, 200);
  const std::string started = exporter.dir() + "/started";
  // The script creates the marker before it sleeps, so the marker's existence proves that a scrape
  // is in progress.
  WriteFile(exporter.dir() + "/bin/ftpwho",
            "#!/bin/sh\n: > '" + started + "'\n/bin/sleep 3\necho no users connected\n");

  // The request blocks until the scrape ends, so it runs in its own thread while this one sends
  // the signals. The thread uses the exporter by reference and must be joined before that is
  // destroyed.
  std::thread scrape([&] { exporter.Get("/metrics"); });
  EXPECT_TRUE(WaitFor([&] { return ::access(started.c_str(), F_OK) == 0; }));
  ::kill(exporter.pid(), SIGTERM);
  // The next signals come while the shutdown waits for the scrape.
  EXPECT_TRUE(
      WaitFor([&] { return exporter.ReadLog().find("Stopping Server") != std::string::npos; }));
  ::kill(exporter.pid(), SIGTERM);
  ::kill(exporter.pid(), SIGINT);
  // The sleep of three seconds outlasts the deadline, so the process is expected to exit without
  // waiting for the scrape to finish.
  const ExitResult result = exporter.Wait();
  scrape.join();

  // Running out of time still counts as a normal exit: status 0, with no signal as the cause of
  // death.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.signal, 0);
  const std::string log = exporter.ReadLog();
  ExpectInOrder(log, {"service received signal: terminated", "Stopping Server",
                      "Server shutdown timed out", "Exit exporter server completed"});
  EXPECT_THAT(log, Not(HasSubstr("Server gracefully stopped")));
  // Only the first signal is logged; the later ones must neither start a second shutdown nor kill
  // the process.
  EXPECT_THAT(log, Not(HasSubstr("service received signal: interrupt")));
}

TEST(Lifecycle, AScrapeBusyAtTheSignalIsAnsweredBeforeTheServiceStops) {
  // ftpwho answers only once the shutdown has begun (bounded: about five seconds at most).
  ExporterOptions options;
  options.ftpwho_output = "no users connected\n";
  Exporter exporter(options);
  ASSERT_EQ(exporter.Get("/healthz").status, 200);
  const std::string started = exporter.dir() + "/started";
  const std::string release = exporter.dir() + "/release";
  // The loop makes at most 500 sleeps of 0.01 seconds, so the script ends even if the release file
  // never appears and the join below cannot hang on it.
  WriteFile(exporter.dir() + "/bin/ftpwho",
            "#!/bin/sh\n: > '" + started + "'\ni=0\nwhile [ ! -e '" + release +
                "' ] && [ $i -lt 500 ]; do /bin/sleep 0.01; i=$((i+1)); done\n"
                "echo no users connected\n");

  HttpReply reply;
  std::thread scrape([&] { reply = exporter.Get("/metrics"); });
  EXPECT_TRUE(WaitFor([&] { return ::access(started.c_str(), F_OK) == 0; }));
  ::kill(exporter.pid(), SIGTERM);
  EXPECT_TRUE(
      WaitFor([&] { return exporter.ReadLog().find("Stopping Server") != std::string::npos; }));
  // Released only after the log shows that stopping has begun, so the scrape surely spans the
  // start of the shutdown.
  WriteFile(release, "");
  // The other thread writes the reply, so it may be read only after this join.
  scrape.join();
  const ExitResult result = exporter.Wait();

  EXPECT_EQ(reply.status, 200) << "the shutdown waits for the scrape it found busy";
  // Status 200 alone would not show that the script's output was used; the sample must also report
  // the server as up.
  EXPECT_EQ(Samples(reply.body)["proftpd_up"], 1) << reply.body;
  EXPECT_EQ(result.status, 0);
  const std::string log = exporter.ReadLog();
  ExpectInOrder(log, {"service received signal: terminated", "Stopping Server",
                      "Server gracefully stopped", "Exit exporter server completed"});
  EXPECT_THAT(log, Not(HasSubstr("Server shutdown timed out")));
}

TEST(Lifecycle, ListeningNoticeAndServerLineShowTheListenAddress) {
  Exporter exporter;
  ASSERT_EQ(exporter.Get("/healthz").status, 200);
  const std::string address = "127.0.0.1:" + std::to_string(exporter.port());
  // Compares the whole output while the exporter still runs, so the notice must be the only text
  // written to standard output so far.
  EXPECT_EQ(exporter.Stdout(), "Listening and serving quay_meter on [http://" + address + "]\n");
  EXPECT_THAT(exporter.ReadLog(), HasSubstr("Server is running on " + address + "\n"));
}

}  // namespace
}  // namespace qm::testing
