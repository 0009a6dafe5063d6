// Choice of the content coding of an exposition from a request's Accept-Encoding header fields.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>
#include <vector>

namespace qm::exposition {

enum class ContentCoding { kIdentity, kGzip, kZstd };

// The Content-Encoding name of a coding ("identity", "gzip", "zstd").
std::string_view CodingName(ContentCoding coding);

// Offers identity, gzip and zstd, in this order. Each entry "coding" or "coding;q=value" names an
// offer by its own name or by "*"; the offer with the highest quality value (1 when absent) wins,
// an earlier offer winning a tie. No header, no entry naming an offer, or a winner of quality 0
// gives kIdentity. Reading a field stops at the first entry that is not of that form; the entries
// before it count. Never fails, whatever the fields hold.
ContentCoding NegotiateEncoding(const std::vector<std::string_view>& accept_encoding_fields);

}  // namespace qm::exposition
