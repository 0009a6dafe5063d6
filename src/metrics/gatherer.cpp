#include "metrics/gatherer.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "metrics/metric_type.h"
#include "metrics/sample_text.h"
#include "text/text.h"

namespace qm::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Names that every exposition format and name-escaping scheme leaves as they are.
bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAsciiLetter(c) || c == '_' || c == ':' || (i > 0 && IsAsciiDigit(c)))) return false;
  }
  return true;
}

// Label names starting with "__" are reserved for the scraper's own use.
bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAsciiLetter(c) || c == '_' || (i > 0 && IsAsciiDigit(c)))) return false;
  }
  return true;
}

std::string_view TrimSuffix(std::string_view name, std::string_view suffix) {
  return name.ends_with(suffix) ? name.substr(0, name.size() - suffix.size()) : std::string_view();
}

// Samples of one family in exposition order: by number of labels, then label values position by
// position, then timestamp with samples without one last.
bool SampleLess(const ClientMetric& a, const ClientMetric& b) {
  if (a.label.size() != b.label.size()) return a.label.size() < b.label.size();
  for (std::size_t i = 0; i < a.label.size(); ++i) {
    if (a.label[i].value != b.label[i].value) return a.label[i].value < b.label[i].value;
  }
  if (a.timestamp_ms == 0) return false;
  if (b.timestamp_ms == 0) return true;
  return a.timestamp_ms < b.timestamp_ms;
}

// Samples are large records: their positions are sorted, and the records then moved into place
// along the permutation's cycles, each once, without a second large buffer.
void SortSamples(std::vector<ClientMetric>& samples) {
  std::vector<std::size_t> order(samples.size());  // order[i]: the sample that belongs at i
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return SampleLess(samples[a], samples[b]); });
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    ClientMetric held = std::move(samples[i]);
    std::size_t j = i;
    while (order[j] != i) {
      const std::size_t next = order[j];
      samples[j] = std::move(samples[next]);
      order[j] = j;
      j = next;
    }
    samples[j] = std::move(held);
    order[j] = j;
  }
}

// Stable, so that repeated names stay in emitted order; samples carry few labels, so an insertion
// sort in place beats a general sort with its buffer.
void SortLabels(std::vector<ClientMetric::Label>& labels) {
  for (std::size_t i = 1; i < labels.size(); ++i) {
    for (std::size_t j = i; j > 0 && labels[j].name < labels[j - 1].name; --j) {
      std::swap(labels[j], labels[j - 1]);
    }
  }
}

// Builds the merged families sample by sample, recording a message for each refused sample.
class Merger {
 public:
  // sizes: the number of samples collected under each name, so that each family and the
  // identity set are allocated once.
  explicit Merger(std::unordered_map<std::string, std::size_t> sizes) : sizes_(std::move(sizes)) {
    std::size_t samples = 0;
    for (const auto& [name, count] : sizes_) samples += count;
    identities_.reserve(samples);
  }

  void Add(const MetricFamily& emitted, ClientMetric sample) {
    std::string problem = Admit(emitted, sample);
    if (problem.empty()) {
      families_[index_.at(emitted.name)].metric.push_back(std::move(sample));
    } else {
      problems_.push_back(std::move(problem));
    }
  }

  Result<std::vector<MetricFamily>> Finish() && {
    if (problems_.size() == 1) return qm::Error(std::move(problems_.front()));
    if (!problems_.empty()) {
      std::string text = fmt::format("{} error(s) occurred:", problems_.size());
      for (const auto& p : problems_) text += "\n* " + p;
      return qm::Error(std::move(text));
    }
    std::erase_if(families_, [](const MetricFamily& f) { return f.metric.empty(); });
    std::sort(families_.begin(), families_.end(),
              [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
    for (auto& family : families_) SortSamples(family.metric);
    return std::move(families_);
  }

 private:
  // Returns why the sample is refused, or nothing. Sorts the sample's labels by name.
  std::string Admit(const MetricFamily& emitted, ClientMetric& sample) {
    const std::string& name = emitted.name;
    if (!IsValidMetricName(name)) return fmt::format("{} is not a valid metric name", Quote(name));
    if (std::string problem = CheckFamily(emitted, sample); !problem.empty()) return problem;
    SortLabels(sample.label);
    if (std::string problem = CheckLabels(emitted, sample); !problem.empty()) return problem;
    if (!identities_.insert(Identity(name, sample)).second) {
      return fmt::format(
          "collected metric {} {{ {}}} was collected before with the same name and label values",
          Quote(name), CompactSampleText(emitted.type, sample));
    }
    return {};
  }

  // The sample must agree with the first family of its name in help text and type; the first
  // sample of a name founds its family, unless its name clashes with a summary or histogram.
  std::string CheckFamily(const MetricFamily& emitted, const ClientMetric& sample) {
    const auto found = index_.find(emitted.name);
    if (found != index_.end()) {
      const MetricFamily& family = families_[found->second];
      if (family.help != emitted.help) {
        return fmt::format("collected metric {} {} has help {} but should have {}", emitted.name,
                           CompactSampleText(emitted.type, sample), Quote(emitted.help),
                           Quote(family.help));
      }
      if (family.type != emitted.type) {
        return fmt::format("collected metric {} {} {}", emitted.name,
                           CompactSampleText(emitted.type, sample), InfoOf(family.type).should_be);
      }
      return {};
    }
    if (std::string problem = CheckSuffixCollisions(emitted.name, emitted.type); !problem.empty()) {
      return problem;
    }
    index_.emplace(emitted.name, families_.size());
    families_.push_back(MetricFamily{emitted.name, emitted.help, emitted.type, {}});
    families_.back().metric.reserve(sizes_[emitted.name]);
    return {};
  }

  // A summary or histogram also writes name_count and name_sum (a histogram name_bucket too);
  // another family under one of those names would make the exposition ambiguous.
  std::string CheckSuffixCollisions(const std::string& name, MetricType type) const {
    for (const std::string_view suffix : {"_count", "_sum", "_bucket"}) {
      const std::string_view base = TrimSuffix(name, suffix);
      if (base.empty()) continue;
      const auto found = index_.find(std::string(base));
      if (found == index_.end()) continue;
      const MetricType base_type = families_[found->second].type;
      if (base_type == MetricType::Summary && suffix != "_bucket") {
        return fmt::format(
            "collected metric named {} collides with previously collected summary named {}",
            Quote(name), Quote(base));
      }
      if (base_type == MetricType::Histogram) {
        return fmt::format(
            "collected metric named {} collides with previously collected histogram named {}",
            Quote(name), Quote(base));
      }
    }
    if (type == MetricType::Summary || type == MetricType::Histogram) {
      for (const std::string_view suffix : {"_count", "_sum"}) {
        const std::string taken = name + std::string(suffix);
        if (index_.contains(taken)) {
          return fmt::format(
              "collected histogram or summary named {} collides with previously collected metric "
              "named {}",
              Quote(name), Quote(taken));
        }
      }
    }
    if (type == MetricType::Histogram && index_.contains(name + "_bucket")) {
      return fmt::format(
          "collected histogram named {} collides with previously collected metric named {}",
          Quote(name), Quote(name + "_bucket"));
    }
    return {};
  }

  // Expects the labels sorted by name, so that a repeated name shows as a neighbour.
  static std::string CheckLabels(const MetricFamily& emitted, const ClientMetric& sample) {
    const auto described = [&] {
      return fmt::format("collected metric {} {{ {}}}", Quote(emitted.name),
                         CompactSampleText(emitted.type, sample));
    };
    const std::string* previous = nullptr;
    for (const auto& label : sample.label) {
      if (previous != nullptr && *previous == label.name) {
        return fmt::format("{} has two or more labels with the same name: {}", described(),
                           label.name);
      }
      if (!IsValidLabelName(label.name)) {
        return fmt::format("{} has a label with an invalid name: {}", described(), label.name);
      }
      // Both formats add this label themselves to the series of a summary or histogram.
      if ((emitted.type == MetricType::Summary && label.name == "quantile") ||
          (emitted.type == MetricType::Histogram && label.name == "le")) {
        return fmt::format("{} must not have an explicit {} label", described(), Quote(label.name));
      }
      if (!IsValidUtf8(label.value)) {
        return fmt::format("{} has a label named {} whose value is not utf8: {}", described(),
                           Quote(label.name), Quote(label.value));
      }
      previous = &label.name;
    }
    return {};
  }

  // Name and label pairs joined by a byte that valid names and UTF-8 values never contain.
  static std::string Identity(const std::string& name, const ClientMetric& sample) {
    constexpr char kSeparator = '\xff';
    std::string key = name;
    key += kSeparator;
    for (const auto& label : sample.label) {
      key += label.name;
      key += kSeparator;
      key += label.value;
      key += kSeparator;
    }
    return key;
  }

  std::unordered_map<std::string, std::size_t> sizes_;
  std::vector<MetricFamily> families_;
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_set<std::string> identities_;
  std::vector<std::string> problems_;
};

}  // namespace

Result<std::vector<MetricFamily>> GatherFamilies(std::vector<MetricFamily> collected) {
  std::unordered_map<std::string, std::size_t> sizes;
  for (const auto& family : collected) sizes[family.name] += family.metric.size();
  Merger merger(std::move(sizes));
  for (auto& family : collected) {
    for (auto& sample : family.metric) merger.Add(family, std::move(sample));
  }
  return std::move(merger).Finish();
}

}  // namespace qm::metrics
