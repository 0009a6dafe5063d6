// The landing page at "/": rendered once at set-up, served from memory.
//
// Thread-safety: read-only after construction.
#pragma once

#include <string>
#include <vector>

#include "http/message.h"
#include "util/error.h"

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

 private:
  std::string landingPage;
};

// Renders the page; an empty css selects the built-in stylesheet.
Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links,
                                          std::string version);

}  // namespace qm::server
