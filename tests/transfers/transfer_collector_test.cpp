#include "transfers/transfer_collector.h"

#include <gtest/gtest.h>

namespace qm::transfers {
namespace {

TransferTotals::ByDirection Moved(std::uint64_t bytes, double seconds, std::size_t bucket) {
  TransferTotals::ByDirection d;
  d.transfers[static_cast<int>(Completion::kComplete)] = 1;
  d.bytes = bytes;
  d.buckets[bucket] = 1;
  d.seconds = seconds;
  return d;
}

bool Same(const TransferTotals::ByDirection& a, const TransferTotals::ByDirection& b) {
  return a.transfers == b.transfers && a.bytes == b.bytes && a.buckets == b.buckets &&
         a.seconds == b.seconds;
}

// A real DELE line carries the deleted file's size; a deletion is counted on its own and adds
// nothing to the transfers, their bytes or their times.
TEST(TransferTotalsTest, DeletionIsCountedApartFromTransfers) {
  TransferTotals totals;
  totals.Add(Transfer{Direction::kDelete, Completion::kComplete, 20971520, 3});
  totals.Add(Transfer{Direction::kDownload, Completion::kComplete, 100, 3});
  totals.Add(Transfer{Direction::kUpload, Completion::kComplete, 7, 0});
  EXPECT_EQ(totals.deletions, 1u);
  // 3 s falls in the bucket up to 5 s, the fourth; 0 s in the first.
  EXPECT_TRUE(Same(totals.directions[static_cast<int>(Direction::kDownload)], Moved(100, 3, 3)));
  EXPECT_TRUE(Same(totals.directions[static_cast<int>(Direction::kUpload)], Moved(7, 0, 0)));

  TransferTotals sum;
  sum.Add(totals);
  sum.Add(totals);
  EXPECT_EQ(sum.deletions, 2u);
  EXPECT_EQ(sum.directions[static_cast<int>(Direction::kDownload)].bytes, 200u);
}

}  // namespace
}  // namespace qm::transfers
