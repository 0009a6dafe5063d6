// The logging section of the configuration file.
#pragma once

#include <string>

#include "gocompat/duration.h"

namespace qm::log {

struct Config {
  std::string Level;    // threshold name: "debug", "info" or "warn"
  std::string LogPath;  // path of the rotating log file
  std::string MaxSize;  // byte-size text ("10MB") at which the file is rotated
  Duration MaxAge = 0;  // age at which the file is rotated
};

}  // namespace qm::log
