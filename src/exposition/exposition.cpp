/*
 * Answers a scrape by turning gathered metric families into one response body. The registry
 * overload gathers and hands the outcome to the other, which picks format and coding from the
 * request, encodes all families into a local string, compresses it if asked, and only then fills
 * in status, headers and body. Because the response is touched last, a failure halfway leaves no
 * partial exposition in it, just the abort mark. A failed gather takes a separate path and is
 * answered with readable text.
 */
#include "exposition/exposition.h"

#include <string>
#include <string_view>
#include <vector>

#include "exposition/compression.h"
#include "exposition/encoding_negotiation.h"
#include "exposition/format_negotiation.h"
#include "exposition/proto_encoder.h"
#include "exposition/text_encoder.h"
#include "text/ascii_case.h"

namespace qm::exposition {
namespace {

constexpr std::string_view kGatherErrorPrefix = "An error has occurred while serving metrics:\n\n";

// Every Accept-Encoding field counts, not just the first.
std::vector<std::string_view> AcceptEncodingFields(const http::Headers& headers) {
  std::vector<std::string_view> fields;
  for (const auto& [name, value] : headers.fields()) {
    if (EqualsIgnoringAsciiCase(name, "accept-encoding")) fields.push_back(value);
  }
  return fields;
}

}  // namespace

// Stops at the first family that fails, leaving in out whatever was appended before it, so on an
// error the caller has to discard out.
qm::Error EncodeFamilies(Format format, const std::vector<prometheus::MetricFamily>& families,
                         std::string& out) {
  for (const auto& family : families) {
    qm::Error err;
    switch (format) {
      case Format::kText:
        EncodeText(family, out);
        break;
      case Format::kProtoDelimited:
        err = EncodeDelimited(family, out);
        break;
      case Format::kProtoText:
        err = EncodeProtoText(family, out);
        break;
      case Format::kProtoCompactText:
        err = EncodeCompactText(family, out);
        break;
    }
    if (err) return err;
  }
  return {};
}

void ServeExposition(const Result<std::vector<prometheus::MetricFamily>>& gathered,
                     const http::Request& request, http::Response& response) {
  if (!gathered.ok()) {
    // The error text goes out as it is, so a coding header set earlier on this response would make
    // the client try to decompress plain text.
    response.headers.Remove("Content-Encoding");
    http::WriteError(response, 500, std::string(kGatherErrorPrefix) + gathered.error().message());
    return;
  }
  const NegotiatedFormat format = NegotiateFormat(request.headers.Get("Accept"));
  const ContentCoding coding = NegotiateEncoding(AcceptEncodingFields(request.headers));

  std::string body;
  qm::Error err = EncodeFamilies(format.format, gathered.value(), body);
  if (!err && coding != ContentCoding::kIdentity) {
    auto compressed = Compress(coding, body);
    if (compressed.ok()) {
      body = std::move(compressed).value();
    } else {
      err = compressed.error();
    }
  }
  if (err) {
    // Nothing sound can be sent any more: the whole answer is dropped with the connection.
    response.abort = true;
    response.body.clear();
    return;
  }
  response.status = 200;
  response.headers.Set("Content-Type", ContentType(format));
  // Must test the same condition as the compression step above, or the header would misdescribe
  // the body.
  if (coding != ContentCoding::kIdentity) {
    response.headers.Set("Content-Encoding", std::string(CodingName(coding)));
  }
  response.body = std::move(body);
}

void ServeExposition(const metrics::Registry& registry, const Scrape& scrape,
                     const http::Request& request, http::Response& response) {
  ServeExposition(metrics::Gather(registry, scrape), request, response);
}

}  // namespace qm::exposition
