// Fuzzes Accept and Accept-Encoding negotiation and the exposition handler with arbitrary header
// values. Input: the Accept value, then one Accept-Encoding field per following line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exposition/encoding_negotiation.h"
#include "exposition/exposition.h"
#include "exposition/format_negotiation.h"
#include "metrics/registry.h"

namespace {

using qm::exposition::ContentCoding;

// A stateless collector with one fixed sample, so what the handler serves varies only with the
// request headers.
class OneGauge : public qm::metrics::Metric {
 public:
  void Collect(const qm::Scrape&, qm::metrics::SampleSink& sink) override {
    prometheus::ClientMetric sample;
    sample.label = {{"state", "idle"}};
    sample.gauge.value = 2;
    sink.push_back({"proftpd_connections",
                    "ProFTPD connection statuses",
                    prometheus::MetricType::Gauge,
                    {sample}});
  }
};

// Unlike assert, this still stops the run when NDEBUG is defined.
void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  // Without a line feed, newline is npos and the whole input becomes the Accept value, with no
  // Accept-Encoding field at all.
  const std::string_view accept = input.substr(0, newline);
  std::vector<std::string_view> encodings;
  if (newline != std::string_view::npos) {
    std::string_view rest = input.substr(newline + 1);
    // Empty fields are kept: "a\nb\n" gives Accept "a" and the fields "b" and "", since the piece
    // after the last line feed is pushed before the loop ends.
    for (;;) {
      const std::size_t at = rest.find('\n');
      encodings.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  }

  const auto negotiated = qm::exposition::NegotiateFormat(accept);
  const std::string& e = negotiated.escaping;
  Check(e == "underscores" || e == "allow-utf-8" || e == "dots" || e == "values");
  Check(!qm::exposition::ContentType(negotiated).empty());
  const ContentCoding coding = qm::exposition::NegotiateEncoding(encodings);
  Check(coding == ContentCoding::kIdentity || coding == ContentCoding::kGzip ||
        coding == ContentCoding::kZstd);

  // Built on the first input and reused by later ones; it is never deleted, so it stays valid
  // until the process exits.
  static qm::metrics::Registry* registry = [] {
    auto* r = new qm::metrics::Registry;
    r->Register(std::make_shared<OneGauge>());
    return r;
  }();
  qm::http::Request request;
  request.headers.Add("Accept", std::string(accept));
  // Each field is added separately rather than joined with commas, so the handler meets repeated
  // headers.
  for (const auto field : encodings) request.headers.Add("Accept-Encoding", std::string(field));
  qm::http::Response response;
  qm::exposition::ServeExposition(*registry, {}, request, response);
  // No header value may turn into an error status, an aborted response or an empty body.
  Check(response.status == 200 && !response.abort && !response.body.empty());
  return 0;
}
