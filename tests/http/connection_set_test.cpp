#include "http/connection_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

namespace qm::http {
namespace {

// A connection that records what the set asked of it and leaves the set when it ends, as a real
// one does once its cancelled read completes.
class FakeConnection final : public Closable {
 public:
  ~FakeConnection() override { LeaveSet(); }
  void CloseNow() override { closed = true; }

  bool closed = false;
};

std::vector<std::unique_ptr<FakeConnection>> Join(ConnectionSet& set, int count) {
  std::vector<std::unique_ptr<FakeConnection>> connections;
  for (int i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<FakeConnection>());
    EXPECT_TRUE(set.Add(connections.back().get()));
  }
  return connections;
}

TEST(ConnectionSet, CountsConnectionsWhateverTheOrderTheyLeave) {
  ConnectionSet set;
  auto connections = Join(set, 5);
  EXPECT_EQ(set.size(), 5u);
  connections[2].reset();  // middle
  connections[4].reset();  // the last added, first in the links
  connections[0].reset();
  EXPECT_EQ(set.size(), 2u);
  set.Remove(connections[1].get());
  set.Remove(connections[1].get());  // twice: nothing more happens
  EXPECT_EQ(set.size(), 1u);
}

TEST(ConnectionSet, CloseEndsIdleConnectionsAndWaitsForBusyOnes) {
  ConnectionSet set;
  auto connections = Join(set, 4);
  ASSERT_TRUE(set.MarkBusy(connections[0].get()));
  ASSERT_TRUE(set.MarkBusy(connections[3].get()));
  ASSERT_TRUE(set.MarkBusy(connections[3].get()));  // busy already: still one
  int none_busy = 0;

  set.Close();
  set.WhenNoneBusy([&] { ++none_busy; });
  EXPECT_TRUE(set.Closing());
  EXPECT_FALSE(connections[0]->closed);
  EXPECT_TRUE(connections[1]->closed);
  EXPECT_TRUE(connections[2]->closed);
  EXPECT_FALSE(connections[3]->closed);
  FakeConnection late;
  EXPECT_FALSE(set.Add(&late)) << "a connection that comes while closing is refused";

  EXPECT_FALSE(set.MarkIdle(connections[0].get())) << "closing: its answer was the last";
  EXPECT_EQ(none_busy, 0);
  connections[3].reset();  // a busy connection that leaves counts too
  EXPECT_EQ(none_busy, 1);
}

TEST(ConnectionSet, WhenNoneBusyRunsAtOnceWithNobodyBusy) {
  ConnectionSet set;
  auto connections = Join(set, 2);
  int runs = 0;
  set.WhenNoneBusy([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(ConnectionSet, ConnectionsThatOutliveTheSetAreToldAndNeverCallIt) {
  alignas(ConnectionSet) unsigned char storage[sizeof(ConnectionSet)];
  auto* set = new (storage) ConnectionSet;
  std::vector<std::unique_ptr<FakeConnection>> connections = Join(*set, 3);
  connections[1].reset();
  set->~ConnectionSet();
  std::memset(storage, 0xA5, sizeof storage);  // what a reused block would hold

  connections.clear();  // their ends must not reach the set
  EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) {
    return b == 0xA5;
  })) << "a connection wrote to the set after it was gone";
}

// The time as the sets below see it; each test sets it.
std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point FakeNow() { return fake_now; }

constexpr ConnectionTimeouts kTimeouts{std::chrono::seconds(60), std::chrono::seconds(75)};

std::vector<bool> Closed(const std::vector<std::unique_ptr<FakeConnection>>& connections) {
  std::vector<bool> closed;
  for (const auto& c : connections) closed.push_back(c->closed);
  return closed;
}

TEST(ConnectionSet, ExpireClosesConnectionsThatWaitedTooLongForTheirClient) {
  using std::chrono::seconds;
  fake_now = {};
  ConnectionSet set(kTimeouts, FakeNow);
  auto connections = Join(set, 4);  // all waiting for their first request since 0 s
  fake_now += seconds(30);
  ASSERT_TRUE(set.MarkBusy(connections[1].get()));  // a first request counts from the accept
  set.MarkAnswering(connections[2].get());          // waits for us: no limit
  ASSERT_TRUE(set.MarkIdle(connections[3].get()));  // idle since 30 s
  fake_now += seconds(29);
  EXPECT_EQ(set.Expire(), 0u);
  fake_now += seconds(1);  // 60 s
  EXPECT_EQ(set.Expire(), 2u);
  EXPECT_EQ(Closed(connections), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(set.Expire(), 0u) << "a closed connection is not closed again while it ends";

  fake_now += seconds(40);                          // 100 s: the idle one waited 70 s
  ASSERT_TRUE(set.MarkBusy(connections[3].get()));  // its next request counts from now
  fake_now += seconds(59);
  EXPECT_EQ(set.Expire(), 0u);
  fake_now += seconds(1);
  EXPECT_EQ(set.Expire(), 1u);
  EXPECT_EQ(Closed(connections), (std::vector<bool>{true, true, false, true}));
  fake_now += seconds(1000);
  EXPECT_EQ(set.Expire(), 0u);
  EXPECT_FALSE(connections[2]->closed);
}

TEST(ConnectionSet, IdleConnectionsGetTheKeepAliveTimeout) {
  using std::chrono::seconds;
  fake_now = {};
  ConnectionSet set(kTimeouts, FakeNow);
  auto connections = Join(set, 2);
  for (auto& c : connections) {
    ASSERT_TRUE(set.MarkBusy(c.get()));
    set.MarkAnswering(c.get());
    ASSERT_TRUE(set.MarkIdle(c.get()));
    fake_now += seconds(10);
  }
  fake_now += seconds(54);  // 74 s and 64 s idle
  EXPECT_EQ(set.Expire(), 0u);
  fake_now += seconds(1);
  EXPECT_EQ(set.Expire(), 1u);
  EXPECT_EQ(Closed(connections), (std::vector<bool>{true, false}));
  fake_now += seconds(10);
  EXPECT_EQ(set.Expire(), 1u);
}

TEST(ConnectionSet, LongestWaitingMakesRoomWhetherIdleOrReading) {
  using std::chrono::seconds;
  fake_now = {};
  ConnectionSet set(kTimeouts, FakeNow);
  auto connections = Join(set, 1);  // [0] waits for its first request since 0 s
  fake_now += seconds(1);
  auto more = Join(set, 3);
  for (auto& c : more) connections.push_back(std::move(c));
  ASSERT_TRUE(set.MarkBusy(connections[1].get()));
  set.MarkAnswering(connections[1].get());  // waits for us since 1 s: never chosen
  ASSERT_TRUE(set.MarkBusy(connections[2].get()));
  set.MarkAnswering(connections[2].get());
  fake_now += seconds(1);
  ASSERT_TRUE(set.MarkIdle(connections[2].get()));  // idle since 2 s
  // [3] waits for its first request since 1 s.

  std::vector<std::vector<bool>> rounds;
  while (set.CloseLongestWaiting()) rounds.push_back(Closed(connections));
  EXPECT_EQ(rounds, (std::vector<std::vector<bool>>{{true, false, false, false},
                                                    {true, false, false, true},
                                                    {true, false, true, true}}));
}

// At most max_handshakes run at once: a new one ends the one that has run longest, and a finished
// one no longer counts, though its first request's time still runs from the accept.
TEST(ConnectionSet, HandshakesAreBoundedOldestEndedFirst) {
  using std::chrono::seconds;
  fake_now = {};
  ConnectionSet set(kTimeouts, FakeNow, 3);
  std::vector<std::unique_ptr<FakeConnection>> connections;
  auto handshake = [&] {
    connections.push_back(std::make_unique<FakeConnection>());
    EXPECT_TRUE(set.AddHandshaking(connections.back().get()));
    fake_now += seconds(1);
  };
  for (int i = 0; i < 3; ++i) handshake();      // [0] at 0 s, [1] at 1 s, [2] at 2 s
  set.MarkHandshakeDone(connections[1].get());  // waits for its first request since 1 s
  handshake();                                  // [3]: three in flight, none ended
  EXPECT_EQ(Closed(connections), (std::vector<bool>{false, false, false, false}));
  handshake();  // [4] ends [0]
  handshake();  // [5] ends [2]
  EXPECT_EQ(Closed(connections), (std::vector<bool>{true, false, true, false, false, false}));
  connections[0].reset();
  connections[2].reset();
  EXPECT_EQ(set.handshakes(), 3u);
  EXPECT_EQ(set.size(), 4u);

  fake_now = seconds(61) + std::chrono::steady_clock::time_point{};
  EXPECT_EQ(set.Expire(), 1u) << "the header time of [1] runs from its accept";
  EXPECT_TRUE(connections[1]->closed);
  // Handshakes wait for their client too: the oldest makes room at the descriptor limit.
  EXPECT_TRUE(set.CloseLongestWaiting());
  EXPECT_TRUE(connections[3]->closed);
  set.Close();
  EXPECT_TRUE(connections[4]->closed && connections[5]->closed)
      << "a shutdown ends the handshakes at once";
}

}  // namespace
}  // namespace qm::http
