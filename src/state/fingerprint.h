// The hash the saved state keeps of a log's bytes and of its path, instead of the bytes: a line
// holds logins and client addresses, which must not be copied into another file. FNV-1a, 64 bits:
// it tells a rewritten file from the one read, and no adversary chooses the bytes it is given
// (a forged state file is checked by what it points at, not by this hash).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::state {

constexpr std::uint64_t Fingerprint(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

}  // namespace qm::state
