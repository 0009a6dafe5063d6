// Choice of the exposition format and name-escaping scheme from a request's Accept header.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::exposition {

enum class Format {
  kText,              // text/plain; version=0.0.4
  kProtoDelimited,    // length-delimited protocol-buffer messages
  kProtoText,         // protocol-buffer text form
  kProtoCompactText,  // protocol-buffer compact text form
};

struct NegotiatedFormat {
  Format format = Format::kText;
  std::string escaping = "underscores";  // "allow-utf-8", "underscores", "dots" or "values"
};

// Entries are taken by decreasing quality value ("q", 1 when absent; a value that does not read
// as a number counts as 0), a specific media range before a wildcard at equal quality, otherwise
// in header order. The first entry naming the protocol-buffer type with
// proto=io.prometheus.client.MetricFamily and encoding delimited, text or compact-text, or
// text/plain with version 0.0.4 or none, decides; without such an entry (or header) the text
// format is used. The last known "escaping" value among the entries up to the deciding one (all,
// when none decides) sets the scheme. Never fails, whatever the header holds.
NegotiatedFormat NegotiateFormat(std::optional<std::string_view> accept);

// The Content-Type header value, escaping suffix included, e.g.
// "text/plain; version=0.0.4; charset=utf-8; escaping=underscores".
std::string ContentType(const NegotiatedFormat& negotiated);

}  // namespace qm::exposition
