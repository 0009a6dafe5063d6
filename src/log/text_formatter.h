// The start-up form of the leveled log: "level=info msg=\"...\"" key=value lines without
// timestamps, fields sorted by name. When standard error is a terminal (asked once, at the first
// line) each line is coloured instead: "\x1b[36mINFO\x1b[0m <message padded to 44> ".
//
// Thread-safety: called under the leveled log's lock; not safe for concurrent use on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "log/entry.h"
#include "log/time_text.h"

namespace qm::log {

// Whether standard error is a terminal (it answers a request for its attributes).
bool StderrIsTerminal();

// The value as written after "=": bare when every character is an ASCII letter or digit or one
// of - . / @ ^ _ + (or the value is empty), otherwise in double quotes with backslash escapes.
std::string QuoteValueIfNeeded(std::string_view value);

class TextFormatter : public LineFormatter {
 public:
  using TerminalProbe = bool (*)();
  explicit TextFormatter(TerminalProbe probe = StderrIsTerminal, ZoneLookup zone = LocalZone)
      : probe_(probe), zone_(zone) {}

  void Format(const Entry& entry, std::string& out) override;

 private:
  void FormatPlain(const Entry& entry, std::string& out) const;
  void FormatColoured(const Entry& entry, std::string& out) const;

  TerminalProbe probe_;
  ZoneLookup zone_;
  std::optional<bool> terminal_;  // decided at the first line
};

}  // namespace qm::log
