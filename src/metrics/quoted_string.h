// Strings in double quotes with C escapes, as the protocol-buffer text forms write them: newline,
// carriage return, tab, double quote and backslash escaped by letter, every byte outside
// printable ASCII as three octal digits.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qm::metrics {

// Whether a single quote is escaped too: the protocol-buffer library's text forms do it, the
// compact sample notation of gather errors does not.
enum class SingleQuote { kEscaped, kAsIs };

void AppendQuoted(std::string& out, std::string_view text, SingleQuote single_quote);

}  // namespace qm::metrics
