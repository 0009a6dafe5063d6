/*
 * Serves the built-in icon: the view takes an explicit size because ICO data contains zero bytes,
 * and each response copies the bytes.
 */
#include "server/favicon.h"

#include "server/favicon_data.h"

namespace qm::server {

std::string_view faviconData() {
  return {reinterpret_cast<const char*>(kFaviconIco), kFaviconIcoSize};
}

void favicon::ServeHTTP(const http::Request& request, http::Response& response) const {
  response.headers.Set("Content-Type", "image/x-icon");
  response.status = 200;
  response.body.assign(body);
}

}  // namespace qm::server
