#include "exposition/compression.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::exposition {
namespace {

constexpr int kZstdLevel = 1;
// Idle states kept for reuse; more concurrent scrapes than this build extra states that are
// freed afterwards.
constexpr std::size_t kMaxIdle = 4;
// zlib: 15 window bits plus 16 selects the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kZlibMemLevel = 8;

// A bounded stack of idle compressor states. Make creates a new one (nullptr on failure), Reset
// readies a used one for the next body (false when it cannot be reused).
template <typename State, typename Traits>
class Pool {
 public:
  std::unique_ptr<State, typename Traits::Deleter> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto state = std::move(idle_.back());
        idle_.pop_back();
        return state;
      }
    }
    return Traits::Make();
  }

  void Give(std::unique_ptr<State, typename Traits::Deleter> state) {
    if (!state || !Traits::Reset(*state)) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(state));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<State, typename Traits::Deleter>> idle_;
};

struct GzipTraits {
  struct Deleter {
    void operator()(z_stream* stream) const {
      deflateEnd(stream);
      delete stream;
    }
  };
  static std::unique_ptr<z_stream, Deleter> Make() {
    auto stream = std::make_unique<z_stream>();
    if (deflateInit2(stream.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                     kZlibMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      return nullptr;
    }
    return std::unique_ptr<z_stream, Deleter>(stream.release());
  }
  static bool Reset(z_stream& stream) { return deflateReset(&stream) == Z_OK; }
};

struct ZstdTraits {
  struct Deleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
  };
  static std::unique_ptr<ZSTD_CCtx, Deleter> Make() {
    std::unique_ptr<ZSTD_CCtx, Deleter> context(ZSTD_createCCtx());
    if (!context ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kZstdLevel))) {
      return nullptr;
    }
    return context;
  }
  static bool Reset(ZSTD_CCtx& context) {
    return !ZSTD_isError(ZSTD_CCtx_reset(&context, ZSTD_reset_session_only));
  }
};

Pool<z_stream, GzipTraits>& GzipPool() {
  static auto* pool = new Pool<z_stream, GzipTraits>();  // lives until the process exits
  return *pool;
}

Pool<ZSTD_CCtx, ZstdTraits>& ZstdPool() {
  static auto* pool = new Pool<ZSTD_CCtx, ZstdTraits>();
  return *pool;
}

// Runs deflate to the end of the stream. zlib counts in 32-bit units, so input and output are
// handed over in slices.
bool Deflate(z_stream& stream, std::string_view data, std::string& out) {
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  out.resize(deflateBound(&stream, data.size()));
  std::size_t produced = 0;
  int status = Z_OK;
  do {
    if (stream.avail_in == 0 && !data.empty()) {
      const std::size_t take = std::min(data.size(), kSlice);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      stream.avail_in = static_cast<uInt>(take);
      data.remove_prefix(take);
    }
    if (produced == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 4096));
    const std::size_t room = std::min(out.size() - produced, kSlice);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(room);
    // Z_FINISH once every byte is with zlib; it stays so on the following calls.
    status = deflate(&stream, data.empty() ? Z_FINISH : Z_NO_FLUSH);
    produced += room - stream.avail_out;
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return false;
  } while (status != Z_STREAM_END);
  out.resize(produced);
  return true;
}

}  // namespace

Result<std::string> GzipCompress(std::string_view data) {
  auto stream = GzipPool().Take();
  if (!stream) return qm::Error("gzip: cannot set up the compressor");
  std::string out;
  if (!Deflate(*stream, data, out)) return qm::Error("gzip: compression failed");
  GzipPool().Give(std::move(stream));
  return out;
}

Result<std::string> ZstdCompress(std::string_view data) {
  auto context = ZstdPool().Take();
  if (!context) return qm::Error("zstd: cannot set up the compressor");
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(context.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(size)) return qm::Error(std::string("zstd: ") + ZSTD_getErrorName(size));
  out.resize(size);
  ZstdPool().Give(std::move(context));
  return out;
}

Result<std::string> Compress(ContentCoding coding, std::string_view data) {
  switch (coding) {
    case ContentCoding::kGzip:
      return GzipCompress(data);
    case ContentCoding::kZstd:
      return ZstdCompress(data);
    case ContentCoding::kIdentity:
      break;
  }
  return std::string(data);
}

}  // namespace qm::exposition
