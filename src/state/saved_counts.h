// The counters a collector derived from one log, by name, as the state file keeps them: whole
// counts, and sums (a histogram's sum of seconds). Names are the collector's own and stable
// across versions; a name the collector does not know is ignored, one it misses counts 0.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qm::state {

class SavedCounts {
 public:
  void Set(std::string name, std::uint64_t value) { counts_[std::move(name)] = value; }
  void SetSum(std::string name, double value) { sums_[std::move(name)] = value; }

  // 0 for a name not saved.
  std::uint64_t Count(std::string_view name) const;
  double Sum(std::string_view name) const;

  const std::map<std::string, std::uint64_t, std::less<>>& counts() const { return counts_; }
  const std::map<std::string, double, std::less<>>& sums() const { return sums_; }

  bool operator==(const SavedCounts&) const = default;

 private:
  std::map<std::string, std::uint64_t, std::less<>> counts_;
  std::map<std::string, double, std::less<>> sums_;
};

}  // namespace qm::state
