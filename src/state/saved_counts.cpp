/*
 * Looks up saved counts and sums by string_view, which the maps' std::less<> accepts without
 * building a std::string.
 */
#include "state/saved_counts.h"

namespace qm::state {

std::uint64_t SavedCounts::Count(std::string_view name) const {
  const auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

double SavedCounts::Sum(std::string_view name) const {
  const auto it = sums_.find(name);
  return it == sums_.end() ? 0 : it->second;
}

}  // namespace qm::state
