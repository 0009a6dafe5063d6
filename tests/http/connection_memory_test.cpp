#include "http/connection_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qm::http {
namespace {

namespace memory = connection_memory;

struct Block {
  void* at;
  std::size_t size;
};

// Allocates `count` blocks of each size, each filled with a byte of its own.
std::vector<Block> AllocateFilled(const std::vector<std::size_t>& sizes, int count) {
  std::vector<Block> blocks;
  for (int i = 0; i < count; ++i) {
    for (std::size_t size : sizes) {
      void* at = memory::Allocate(size);
      std::memset(at, static_cast<int>(blocks.size() & 0xFF), size);
      blocks.push_back({at, size});
    }
  }
  return blocks;
}

// In what order a burst of blocks is freed: connections end in any order.
struct FreeOrder {
  std::string name;
  void (*arrange)(std::vector<Block>&);
};

void PrintTo(const FreeOrder& order, std::ostream* os) { *os << order.name; }

class ConnectionMemoryBurst : public testing::TestWithParam<FreeOrder> {};

TEST_P(ConnectionMemoryBurst, BlocksStayIntactAndEveryChunkButTheSparesIsUnmapped) {
  const memory::Usage before = memory::CurrentUsage();
  // Sizes across the classes, one past the largest, and the edges of a class.
  const std::vector<std::size_t> sizes{1, 64, 65, 200, 1000, 2048, 2049};
  std::vector<Block> blocks = AllocateFilled(sizes, 400);

  const memory::Usage during = memory::CurrentUsage();
  EXPECT_EQ(during.blocks - before.blocks, 400u * 6)
      << "blocks past the largest class come from operator new, uncounted";
  EXPECT_GT(during.chunks, before.chunks + 6);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(blocks[i].at);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % alignof(std::max_align_t), 0u);
    ASSERT_TRUE(std::all_of(bytes, bytes + blocks[i].size,
                            [&](unsigned char b) { return b == (i & 0xFF); }))
        << "block " << i << " of " << blocks[i].size << " bytes was overwritten";
  }

  GetParam().arrange(blocks);
  for (const Block& block : blocks) memory::Free(block.at, block.size);
  const memory::Usage after = memory::CurrentUsage();
  EXPECT_EQ(after.blocks, before.blocks);
  // At most one empty chunk is kept per class; the burst's other chunks are gone.
  EXPECT_LE(after.chunks, before.chunks + 6);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ConnectionMemoryBurst,
    testing::Values(FreeOrder{"InOrder", [](std::vector<Block>&) {}},
                    FreeOrder{"Reversed",
                              [](std::vector<Block>& b) { std::reverse(b.begin(), b.end()); }},
                    FreeOrder{"Shuffled",
                              [](std::vector<Block>& b) {
                                std::shuffle(b.begin(), b.end(), std::mt19937(7));
                              }}),
    [](const auto& info) { return info.param.name; });

TEST(ConnectionMemory, AFreedBlockIsReusedBeforeAnyNewChunk) {
  void* first = memory::Allocate(300);
  memory::Free(first, 300);
  const memory::Usage before = memory::CurrentUsage();
  for (int i = 0; i < 1000; ++i) memory::Free(memory::Allocate(300), 300);
  EXPECT_EQ(memory::CurrentUsage().chunks, before.chunks) << "one connection coming and going";
}

TEST(ConnectionMemory, BlocksAllocatedOnOneThreadAreFreedOnAnother) {
  const memory::Usage before = memory::CurrentUsage();
  std::vector<Block> blocks = AllocateFilled({128, 700}, 2000);
  std::thread other([&] {
    for (const Block& block : blocks) memory::Free(block.at, block.size);
  });
  std::vector<Block> meanwhile = AllocateFilled({128}, 2000);
  other.join();
  for (const Block& block : meanwhile) memory::Free(block.at, block.size);
  EXPECT_EQ(memory::CurrentUsage().blocks, before.blocks);
}

TEST(ConnectionMemory, SharedObjectsLiveInItAndLeaveNothingBehind) {
  struct Object {
    std::array<char, 500> bytes{};
    std::unique_ptr<int> owned = std::make_unique<int>(42);
  };
  const memory::Usage before = memory::CurrentUsage();
  {
    std::vector<std::shared_ptr<Object>> objects;
    for (int i = 0; i < 300; ++i) objects.push_back(MakeConnection<Object>());
    EXPECT_EQ(memory::CurrentUsage().blocks, before.blocks + 300);
    EXPECT_EQ(*objects.back()->owned, 42);
  }
  EXPECT_EQ(memory::CurrentUsage().blocks, before.blocks);
}

TEST(ConnectionMemory, AddressSanitizerSeesABlockUsedAfterItWasFreed) {
#ifdef __SANITIZE_ADDRESS__
  void* block = memory::Allocate(100);
  static_cast<volatile char*>(block)[99] = 1;
  memory::Free(block, 100);
  EXPECT_DEATH(static_cast<volatile char*>(block)[0] = 1, "use-after-poison");
#else
  GTEST_SKIP() << "a build without AddressSanitizer";
#endif
}

}  // namespace
}  // namespace qm::http
