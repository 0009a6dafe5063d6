/*
 * Appends a string in double quotes, working byte by byte, so a UTF-8 character beyond ASCII
 * becomes one octal escape per byte.
 */
#include "metrics/quoted_string.h"

namespace qm::metrics {

void AppendQuoted(std::string& out, std::string_view text, SingleQuote single_quote) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\'':
        if (single_quote == SingleQuote::kEscaped) {
          out += "\\'";
          continue;
        }
        // Leaves the switch for the plain copy below; a continue here would lose the quote.
        break;
      default:
        break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      // Byte 0xC3 is 195 = 3 * 64 + 0 * 8 + 3, giving \303. With all three digits written, a digit
      // that follows cannot join the escape.
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    }
  }
  out += '"';
}

}  // namespace qm::metrics
