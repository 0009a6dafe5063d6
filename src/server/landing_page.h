// The landing page at "/": rendered once at set-up, served from memory.
//
// Thread-safety: read-only after construction; ServeHTTP may run on many tasks at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "error/error.h"

namespace qm::server {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}
  // "/" exactly gets the page; any other path 404 "404 page not found".
  void ServeHTTP(const http::Request& request, http::Response& response) const;

  const std::string& page() const { return landingPage; }

 private:
  std::string landingPage;
};

// The built-in stylesheet.
std::string_view defaultLandingPageCSS();

// Renders the page; an empty css selects the built-in stylesheet, any other replaces it whole.
// Values are inserted verbatim: markup in them lands in the page unchanged.
Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links, std::string version);

}  // namespace qm::server
