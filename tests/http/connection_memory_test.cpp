#include "http/connection_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "loopback_client.h"

namespace qm::http {
namespace {

namespace memory = connection_memory;
using testing::LoopbackClient;
using testing::Reply;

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

class ConnectionMemoryBurst : public ::testing::TestWithParam<FreeOrder> {};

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
    ::testing::Values(FreeOrder{"InOrder", [](std::vector<Block>&) {}},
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

// A listener on loopback, on an event loop of its own thread as the exporter's main thread runs
// it. Every wait is bounded.
class LoopbackListener {
 public:
  LoopbackListener()
      : listener_(loop_, "127.0.0.1:0", [](const Request&, Response& response) {
          response.headers.Set("Content-Type", "text/plain");
          response.body = "ok";
        }) {
    listener_.ListenAndServe([](qm::Error) {});
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~LoopbackListener() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> shut = done->get_future();
    boost::asio::post(loop_, [this, done] {
      listener_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5),
                         [done](qm::Error) { done->set_value(); });
    });
    (void)shut.wait_for(std::chrono::seconds(15));
    work_.reset();
    loop_.stop();
    thread_.join();
  }

  int port() const { return listener_.port(); }

 private:
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      loop_.get_executor()};
  Listener listener_;
  std::thread thread_;
};

// Waits (bounded) until the blocks in use are back at `blocks`, and gives what the chunks hold
// then.
memory::Usage WhenBlocksAre(std::size_t blocks) {
  for (int i = 0; i < 1000 && memory::CurrentUsage().blocks != blocks; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return memory::CurrentUsage();
}

// Waits (bounded) until more than `blocks` are in use in more than `chunks`.
memory::Usage WhenBeyond(std::size_t blocks, std::size_t chunks) {
  for (int i = 0; i < 1000; ++i) {
    const memory::Usage usage = memory::CurrentUsage();
    if (usage.blocks > blocks && usage.chunks > chunks) return usage;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return memory::CurrentUsage();
}

// How the connections of a burst end: each way leaves other operations pending on the server.
struct BurstEnd {
  std::string name;
  std::string sent;  // what each client sends after connecting
  bool answered;     // whether it waits for the answer
};

void PrintTo(const BurstEnd& end, std::ostream* os) { *os << end.name; }

class ConnectionBurstThroughTheListener : public ::testing::TestWithParam<BurstEnd> {};

// Opens `count` connections at once, waits until they have taken more than `chunks` chunks, then
// has each send what the case says, and closes them all.
void Burst(int port, const BurstEnd& end, int count, std::size_t blocks_before,
           std::size_t chunks) {
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(port));
    EXPECT_TRUE(clients.back()->connected()) << "connection " << i;
  }
  // Each connection holds at least its own object there while it is open.
  const memory::Usage all_open = WhenBeyond(blocks_before + count - 1, chunks);
  EXPECT_GE(all_open.blocks, blocks_before + count)
      << "the connections do not live in connection memory";
  EXPECT_GT(all_open.chunks, chunks) << "the connections fit in the chunks kept empty";
  for (int i = 0; i < count && !end.sent.empty(); ++i) {
    EXPECT_TRUE(clients[i]->Send(end.sent)) << "connection " << i;
    if (!end.answered) continue;
    const std::optional<Reply> reply = clients[i]->Read();
    EXPECT_TRUE(reply.has_value() && reply->status == 200) << "connection " << i;
  }
}

TEST_P(ConnectionBurstThroughTheListener, LeavesTheChunksAsOneConnectionLeavesThem) {
  LoopbackListener served;
  const memory::Usage at_start = memory::CurrentUsage();
  // One connection first: the chunks it leaves (an empty one kept per class it used) are what
  // the burst must come back to.
  Burst(served.port(), GetParam(), 1, at_start.blocks, 0);
  const memory::Usage after_one = WhenBlocksAre(at_start.blocks);
  ASSERT_EQ(after_one.blocks, at_start.blocks) << "one connection left blocks in use";

  Burst(served.port(), GetParam(), 300, at_start.blocks, after_one.chunks);
  const memory::Usage after_burst = WhenBlocksAre(at_start.blocks);
  EXPECT_EQ(after_burst.blocks, at_start.blocks) << "blocks of ended connections are still in use";
  EXPECT_EQ(after_burst.chunks, after_one.chunks) << "chunks of the burst stay mapped";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ConnectionBurstThroughTheListener,
    ::testing::Values(BurstEnd{"AnsweredThenLeftByTheClient", "GET / HTTP/1.1\r\nHost: t\r\n\r\n",
                               true},
                      BurstEnd{"AnsweredAndClosedByTheServer",
                               "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true},
                      BurstEnd{"LeftHalfwayThroughARequest", "GET / HTTP/1.1\r\nHo", false},
                      BurstEnd{"LeftBeforeSayingAnything", "", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::http
