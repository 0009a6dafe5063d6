/*
 * Builds the landing page once and serves it from memory. NewLandingPage fills a
 * LandingPageConfig, RenderPage turns it into HTML, and the resulting LandingPageHandler holds the
 * finished text, which ServeHTTP copies into each response.
 */
#include "server/landing_page.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace qm::server {
namespace {

// The page around its values: fmt fields in the order name, stylesheet, name, links, version.
// Values go in verbatim, markup included, as the page has always been plain text with holes.
constexpr std::string_view kPageLayout = R"(
<!DOCTYPE html>
<html lang="en">
<head>
	<meta charset="UTF-8">
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" type="image/x-icon" href="/favicon.ico">
	<title>{0}</title>
	<style>{1}</style>
</head>
<body>
	<h1>
		{0}
	</h1>
	<ul>{2}
	</ul>
	<p class="version">
		Version: {3}
	</p>
</body>
</html>
)";

constexpr std::string_view kLinkLayout = R"(
		<li><a href="{}">
			{}
		</a></li>)";

std::string RenderPage(const LandingPageConfig& config) {
  std::string links;
  for (const LandingPageLinks& link : config.Links) {
    // Each item starts with its own line break, so items join without a separator and an empty
    // list leaves nothing inside the ul element.
    fmt::format_to(std::back_inserter(links), kLinkLayout, link.Address, link.Text);
  }
  // The stylesheet is passed as an argument, not as part of the format string, so fmt does not
  // read its braces as fields.
  return fmt::format(kPageLayout, config.Name, config.CSS, links, config.Version);
}

}  // namespace

Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links,
                                          std::string version) {
  LandingPageConfig config{css.empty() ? std::string(defaultLandingPageCSS()) : std::move(css),
                           std::move(name), std::move(links), std::move(version)};
  return LandingPageHandler(RenderPage(config));
}

void LandingPageHandler::ServeHTTP(const http::Request& request, http::Response& response) const {
  if (request.path != "/") {
    http::WriteError(response, 404, "404 page not found");
    return;
  }
  response.headers.Set("Content-Type", "text/html; charset=UTF-8");
  response.status = 200;
  response.body = landingPage;
}

}  // namespace qm::server
