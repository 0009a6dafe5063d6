// Memory for what a connection holds while it lives: the connection object and its pending
// operations. Blocks come from chunks mapped apart from the heap, one size class per chunk, and a
// chunk goes back to the system once its last block is free (one empty chunk per class is kept
// for the next connection).
//
// Why: in the heap, each connection's few hundred bytes sit between blocks the event loop keeps
// for reuse (every socket's reactor state stays allocated for the next socket), so after a burst
// of thousands of connections no page there would ever be wholly free, and the process would keep
// the burst's memory for good.
//
// Thread-safety: any thread may allocate and free (a pending operation can end on the thread that
// finishes a deferred answer).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace qm::http {

namespace connection_memory {

// A block of at least `size` bytes, aligned for any object; throws std::bad_alloc. Sizes past the
// largest class come from operator new.
void* Allocate(std::size_t size);
// Frees a block from Allocate of the same size.
void Free(void* block, std::size_t size) noexcept;

// What the chunks hold now: mapped chunks and blocks in use (for tests and benchmarks).
struct Usage {
  std::size_t chunks = 0;
  std::size_t blocks = 0;
};
Usage CurrentUsage();

}  // namespace connection_memory

// A standard allocator over connection_memory, stateless: every instance frees what any other
// allocated.
template <class T>
struct ConnectionAllocator {
  using value_type = T;

  ConnectionAllocator() noexcept = default;
  template <class U>
  ConnectionAllocator(const ConnectionAllocator<U>&) noexcept {}  // NOLINT: rebinding converts

  T* allocate(std::size_t n) { return static_cast<T*>(connection_memory::Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { connection_memory::Free(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const ConnectionAllocator<U>&) const noexcept {
    return true;
  }
};

// A completion handler whose pending operation is allocated in connection memory (Asio and Beast
// allocate an operation with its handler's associated allocator).
template <class Handler>
struct InConnectionMemory {
  using allocator_type = ConnectionAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  template <class... Args>
  void operator()(Args&&... args) {
    handler(std::forward<Args>(args)...);
  }

  Handler handler;
};

template <class Handler>
InConnectionMemory<Handler> WithConnectionMemory(Handler handler) {
  return {std::move(handler)};
}

// A connection object (with its reference count) in connection memory.
template <class T, class... Args>
std::shared_ptr<T> MakeConnection(Args&&... args) {
  return std::allocate_shared<T>(ConnectionAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace qm::http
