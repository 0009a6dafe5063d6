#include "http/connection_set.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(ConnectionSet, CountsConnectionsAndTheirChurnWhateverTheOrderTheyLeave) {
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
  EXPECT_EQ(set.churn(), 5u + 4u);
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
  EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage),
                          [](unsigned char b) { return b == 0xA5; }))
      << "a connection wrote to the set after it was gone";
}

}  // namespace
}  // namespace qm::http
