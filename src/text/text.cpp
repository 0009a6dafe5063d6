/*
 * Turns UTF-8 bytes into code points and back, and builds validation, counting, trimming, quoting
 * and escaping on that. Apart from the encoder and the code point tests, the public functions walk
 * their text the same way: DecodeRune reports a code point and its size, the loop acts on it, then
 * drops that many bytes. A broken byte always comes back with size 1, so these loops advance and
 * pick up again at the very next byte. Quote and EscapeControls share the escape writers and
 * differ in which code points they escape.
 */
#include "text/text.h"

#include <algorithm>

#include "text/unicode_tables.h"

namespace qm {

char32_t DecodeRune(std::string_view text, std::size_t& size) {
  size = 0;
  if (text.empty()) return kInvalidRune;
  const auto b0 = static_cast<unsigned char>(text[0]);
  // Set before any check, so each failure below consumes exactly one byte and a caller's loop
  // cannot stall.
  size = 1;
  if (b0 < 0x80) return b0;
  int length = 0;
  char32_t rune = 0;
  // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to 0,
  // below 0x80, and is refused.
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, rune = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, rune = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, rune = b0 & 0x07, minimum = 0x10000;
  } else {
    return kInvalidRune;
  }
  if (text.size() < static_cast<std::size_t>(length)) return kInvalidRune;
  for (int i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return kInvalidRune;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return kInvalidRune;
  }
  size = static_cast<std::size_t>(length);
  return rune;
}

// Does no range check: a surrogate would come out as three bytes that DecodeRune refuses. For
// example, U+FFFD becomes EF BF BD.
void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t size = 0;
    // The size tells the two cases apart: a U+FFFD really present in the text takes 3 bytes and is
    // copied as it is.
    if (DecodeRune(text, size) == kInvalidRune && size == 1) {
      AppendRune(out, kInvalidRune);
    } else {
      out.append(text.substr(0, size));
    }
    text.remove_prefix(size);
  }
  return out;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just past this range and does not count as white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrintableRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Unassigned code points and format characters (bidi marks, tag characters) are not printable
  // either, so a table of the printable ranges is the only faithful answer.
  const auto* begin = unicode::kPrintRanges;
  const auto* end = begin + unicode::kPrintRangeCount;
  // Finds the first range that starts after r, so only the range before it can hold r. This needs
  // the table sorted by lo, without overlaps; if no range starts at or before r, the result is
  // begin.
  const auto* it = std::upper_bound(
      begin, end, r,
      [](char32_t rune, const unicode::PrintRange& range) { return rune < range.lo; });
  return it != begin && r <= (it - 1)->hi;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes an unsigned byte so that the shift gives an index from 0 to 15: 0x9B is written as \x9b.
void AppendEscapedByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// A code point as a backslash escape: \a \b \f \n \r \t \v by name, \xNN for other ASCII
// controls, \uNNNN or \UNNNNNNNN for the rest.
void AppendEscapedRune(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendEscapedByte(out, static_cast<unsigned char>(r));
    return;
  }
  const int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// Code points that change how a terminal or viewer shows the text around them: C0 and C1
// controls and DEL, the line and paragraph separators, and the bidirectional embeddings,
// overrides and isolates that reorder what follows them.
bool DisturbsDisplay(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    std::size_t size = 0;
    const char32_t r = DecodeRune(text, size);
    if (r == kInvalidRune && size == 1) {
      // Writes the byte from the text, because r holds only the replacement character.
      AppendEscapedByte(out, static_cast<unsigned char>(text[0]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintableRune(r)) {
      out.append(text.substr(0, size));
    } else {
      AppendEscapedRune(out, r);
    }
    text.remove_prefix(size);
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t size = 0;
    const char32_t r = DecodeRune(text, size);
    if (r == kInvalidRune && size == 1) {
      AppendEscapedByte(out, static_cast<unsigned char>(text[0]));
    } else if (DisturbsDisplay(r)) {
      AppendEscapedRune(out, r);
    } else {
      out.append(text.substr(0, size));
    }
    text.remove_prefix(size);
  }
  return out;
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    std::size_t size = 0;
    const char32_t r = DecodeRune(text, size);
    if (!(size > 1 || r != kInvalidRune) || !IsUnicodeSpace(r)) break;
    text.remove_prefix(size);
  }
  while (!text.empty()) {
    // Step back over one UTF-8 sequence (at most four bytes).
    std::size_t start = text.size() - 1;
    // Passes over at most three continuation bytes to reach a possible lead byte.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t size = 0;
    const char32_t r = DecodeRune(text.substr(start), size);
    // The decoded sequence must end exactly at the text's end. With the bytes 20 80, start goes
    // back to the space, but its size 1 leaves 80 uncovered, so nothing is trimmed.
    if (start + size != text.size() || !IsUnicodeSpace(r)) break;
    text.remove_suffix(size);
  }
  return text;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t size = 0;
    // A replacement character decoded from its 3 bytes is valid; an invalid byte decodes to it
    // with size 1.
    if (DecodeRune(text, size) == kInvalidRune && size <= 1) return false;
    text.remove_prefix(size);
  }
  return true;
}

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    std::size_t size = 0;
    DecodeRune(text, size);
    text.remove_prefix(size);
    ++count;
  }
  return count;
}

}  // namespace qm
