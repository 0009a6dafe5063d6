// Small text helpers shared by several subsystems.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// Decodes the UTF-8 sequence at the start of text. Returns the code point and sets size to the
// bytes it takes; an invalid or truncated sequence gives kInvalidRune with size 1 (0 for empty
// text).
inline constexpr char32_t kInvalidRune = 0xFFFD;
char32_t DecodeRune(std::string_view text, std::size_t& size);

// Whether text is well-formed UTF-8 (an encoded U+FFFD is; an invalid or truncated byte is not).
bool IsValidUtf8(std::string_view text);

// The number of code points in text, each invalid byte counting as one (a display width for
// padding and wrapping).
std::size_t RuneCount(std::string_view text);

// Appends the UTF-8 encoding of a code point.
void AppendRune(std::string& out, char32_t rune);

// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

// Whether a code point is printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space; not control, format, separator, private-use, surrogate or unassigned code points.
bool IsPrintableRune(char32_t rune);

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v, \xNN for
// other control characters and invalid bytes, \uNNNN or \UNNNNNNNN for other unprintable code
// points; printable characters, non-ASCII ones included, stay as they are.
std::string Quote(std::string_view text);

// The text with what could disturb a terminal or forge a line written as a backslash escape, in
// the escapes of Quote: invalid UTF-8 bytes (\xff), C0 controls and DEL (\x1b, \r, \x00), C1
// controls (\u009b), the line and paragraph separators and the bidirectional embedding, override
// and isolate controls (\u202e). Everything else stays as it is, backslash and quotes included,
// so text without such characters comes back unchanged.
std::string EscapeControls(std::string_view text);

// Whether a code point is white space as Unicode defines it (tab, line feed, vertical tab, form
// feed, carriage return, space, U+0085, U+00A0 and the other space separators).
bool IsUnicodeSpace(char32_t rune);

// The text without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace qm
