#include "http/connection_memory.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)  // GCC
#define QM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)  // Clang
#if __has_feature(address_sanitizer)
#define QM_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef QM_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#define QM_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#define QM_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION(at, size)
#else
#define QM_POISON(at, size) ((void)(at), (void)(size))
#define QM_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

namespace qm::http::connection_memory {
namespace {

// Chunks are aligned to their size, so a block finds its chunk by masking its address.
constexpr std::size_t kChunkSize = std::size_t{64} << 10;
constexpr std::size_t kAlign = alignof(std::max_align_t);
constexpr std::array<std::size_t, 10> kClassSizes{64,  128, 192,  256,  384,
                                                  512, 768, 1024, 1536, 2048};

struct FreeBlock {
  FreeBlock* next;
};

struct Chunk {
  Chunk* prev = nullptr;  // in its class's list of chunks with a free block
  Chunk* next = nullptr;
  FreeBlock* free = nullptr;  // blocks freed since
  std::size_t untouched = 0;  // offset of the first block never handed out
  std::size_t used = 0;
  std::size_t class_index = 0;
};

constexpr std::size_t kFirstBlock = (sizeof(Chunk) + kAlign - 1) / kAlign * kAlign;

struct SizeClass {
  Chunk* open = nullptr;   // chunks with at least one free block
  Chunk* spare = nullptr;  // an empty chunk kept for the next block
};

struct Pool {
  std::mutex mutex;
  std::array<SizeClass, kClassSizes.size()> classes;
  Usage usage;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: blocks may be freed during exit
  return *pool;
}

std::size_t ClassOf(std::size_t size) {
  for (std::size_t i = 0; i < kClassSizes.size(); ++i) {
    if (size <= kClassSizes[i]) return i;
  }
  return kClassSizes.size();
}

Chunk* ChunkOf(void* block) {
  return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkSize - 1));
}

// A chunk-sized mapping aligned to its size: twice as much mapped, the rest unmapped again.
Chunk* MapChunk(std::size_t class_index) {
  void* raw =
      ::mmap(nullptr, 2 * kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kChunkSize - 1) & ~(kChunkSize - 1);
  if (aligned != start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + 2 * kChunkSize;
  if (end != aligned + kChunkSize) {
    ::munmap(reinterpret_cast<void*>(aligned + kChunkSize), end - (aligned + kChunkSize));
  }
  auto* chunk = new (reinterpret_cast<void*>(aligned)) Chunk;
  // AddressSanitizer sees these blocks as the heap's: unusable until handed out, again once freed.
  QM_POISON(reinterpret_cast<char*>(chunk) + kFirstBlock, kChunkSize - kFirstBlock);
  chunk->untouched = kFirstBlock;
  chunk->class_index = class_index;
  return chunk;
}

void Link(Chunk*& head, Chunk* chunk) {
  chunk->prev = nullptr;
  chunk->next = head;
  if (head != nullptr) head->prev = chunk;
  head = chunk;
}

void Unlink(Chunk*& head, Chunk* chunk) {
  if (chunk->prev != nullptr) chunk->prev->next = chunk->next;
  if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
  if (head == chunk) head = chunk->next;
  chunk->prev = chunk->next = nullptr;
}

std::size_t BlockSize(const Chunk& chunk) { return kClassSizes[chunk.class_index]; }

bool Full(const Chunk& chunk) {
  return chunk.free == nullptr && chunk.untouched + BlockSize(chunk) > kChunkSize;
}

}  // namespace

void* Allocate(std::size_t size) {
  const std::size_t index = ClassOf(size);
  if (index == kClassSizes.size()) return ::operator new(size);
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  SizeClass& size_class = pool.classes[index];
  Chunk* chunk = size_class.open;
  if (chunk == nullptr) {
    chunk = std::exchange(size_class.spare, nullptr);
    if (chunk == nullptr) {
      chunk = MapChunk(index);
      ++pool.usage.chunks;
    }
    Link(size_class.open, chunk);
  }
  void* block;
  if (chunk->free != nullptr) {
    block = chunk->free;
    QM_UNPOISON(block, BlockSize(*chunk));
    chunk->free = chunk->free->next;
  } else {
    block = reinterpret_cast<char*>(chunk) + chunk->untouched;
    QM_UNPOISON(block, BlockSize(*chunk));
    chunk->untouched += BlockSize(*chunk);
  }
  ++chunk->used;
  ++pool.usage.blocks;
  if (Full(*chunk)) Unlink(size_class.open, chunk);
  return block;
}

void Free(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (ClassOf(size) == kClassSizes.size()) return ::operator delete(block);
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  Chunk* chunk = ChunkOf(block);
  SizeClass& size_class = pool.classes[chunk->class_index];
  const bool was_full = Full(*chunk);
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = chunk->free;
  chunk->free = freed;
  QM_POISON(block, BlockSize(*chunk));
  --chunk->used;
  --pool.usage.blocks;
  if (was_full) Link(size_class.open, chunk);
  if (chunk->used != 0) return;
  Unlink(size_class.open, chunk);
  if (size_class.spare == nullptr) {
    size_class.spare = chunk;  // kept as it is: one connection coming and going maps nothing
    return;
  }
  QM_UNPOISON(chunk, kChunkSize);  // the addresses may be mapped again for anything
  ::munmap(chunk, kChunkSize);
  --pool.usage.chunks;
}

Usage CurrentUsage() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  return pool.usage;
}

}  // namespace qm::http::connection_memory
