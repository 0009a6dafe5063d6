#include "metrics/gatherer.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "metrics/sample_text.h"
#include "util/text.h"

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

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t size = 0;
    if (DecodeRune(text, size) == kInvalidRune && size <= 1) return false;
    text.remove_prefix(size);
  }
  return true;
}

std::string_view ShouldBe(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "should be a Counter";
    case MetricType::Gauge:
      return "should be a Gauge";
    case MetricType::Summary:
      return "should be a Summary";
    case MetricType::Untyped:
      return "should be Untyped";
    case MetricType::Histogram:
      return "should be a Histogram";
  }
  return "should be of another type";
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

// Builds the merged families sample by sample, recording a message for each refused sample.
class Merger {
 public:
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
    for (auto& family : families_) {
      std::sort(family.metric.begin(), family.metric.end(), SampleLess);
    }
    return std::move(families_);
  }

 private:
  // Returns why the sample is refused, or nothing. Sorts the sample's labels by name.
  std::string Admit(const MetricFamily& emitted, ClientMetric& sample) {
    const std::string& name = emitted.name;
    if (!IsValidMetricName(name)) return fmt::format("{} is not a valid metric name", Quote(name));
    if (std::string problem = CheckFamily(emitted, sample); !problem.empty()) return problem;
    std::stable_sort(sample.label.begin(), sample.label.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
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
                           CompactSampleText(emitted.type, sample), ShouldBe(family.type));
      }
      return {};
    }
    if (std::string problem = CheckSuffixCollisions(emitted.name, emitted.type); !problem.empty()) {
      return problem;
    }
    index_.emplace(emitted.name, families_.size());
    families_.push_back(MetricFamily{emitted.name, emitted.help, emitted.type, {}});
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

  std::vector<MetricFamily> families_;
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_set<std::string> identities_;
  std::vector<std::string> problems_;
};

}  // namespace

Result<std::vector<MetricFamily>> GatherFamilies(std::vector<MetricFamily> collected) {
  Merger merger;
  for (auto& family : collected) {
    for (auto& sample : family.metric) merger.Add(family, std::move(sample));
  }
  return std::move(merger).Finish();
}

}  // namespace qm::metrics
