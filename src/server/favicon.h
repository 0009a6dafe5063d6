// The icon at "/favicon.ico": a 32 by 32, 32-bit ICO of 4,286 bytes.
#pragma once

#include <string_view>

#include "http/message.h"

namespace qm::server {

std::string_view faviconData();

struct favicon {
  std::string_view body;
  void ServeHTTP(const http::Request& request, http::Response& response) const;
};

}  // namespace qm::server
