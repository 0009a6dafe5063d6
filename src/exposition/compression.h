// Compression of exposition bodies: gzip at zlib's default level and zstd at level 1, its
// fastest standard level. Compressor states are kept in small pools and reset for reuse, so a
// scrape does not pay for setting up a compressor.
//
// Thread-safety: safe to call from any number of threads at once; each call takes its own state
// from the pool.
#pragma once

#include <string>
#include <string_view>

#include "error/error.h"
#include "exposition/encoding_negotiation.h"

namespace qm::exposition {

// A complete gzip member (header, deflate data, trailer) holding data.
Result<std::string> GzipCompress(std::string_view data);

// A complete zstd frame holding data.
Result<std::string> ZstdCompress(std::string_view data);

// The body in the given coding; kIdentity returns the data unchanged.
Result<std::string> Compress(ContentCoding coding, std::string_view data);

}  // namespace qm::exposition
