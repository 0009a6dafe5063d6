// The icon at "/favicon.ico": a 32 by 32, 32-bit ICO of 4,286 bytes (a white gauge on the landing
// page's blue gradient; drawn by tools/make_favicon.py).
//
// Thread-safety: constant data; ServeHTTP may run on many tasks at once.
#pragma once

#include <string_view>

#include "http/message.h"

namespace qm::server {

std::string_view faviconData();

struct favicon {
  std::string_view body;
  // Answers every method with 200, "image/x-icon" and the icon bytes.
  void ServeHTTP(const http::Request& request, http::Response& response) const;
};

}  // namespace qm::server
