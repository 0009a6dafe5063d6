#include "server/landing_page.h"

#include <utility>

#include "server/text_template.h"

namespace qm::server {
namespace {

constexpr std::string_view kTemplateName = "landingPage";

constexpr std::string_view landingPageTemplate = R"(
<!DOCTYPE html>
<html lang="en">
<head>
	<meta charset="UTF-8">
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" type="image/x-icon" href="/favicon.ico">
	<title>{{.Name}}</title>
	<style>{{.CSS}}</style>
</head>
<body>
	<h1>
		{{.Name}}
	</h1>
	<ul>{{range .Links}}
		<li><a href="{{.Address}}">
			{{.Text}}
		</a></li>{{end}}
	</ul>
	<p class="version">
		Version: {{.Version}}
	</p>
</body>
</html>
)";

TemplateRecord ToRecord(const LandingPageConfig& config) {
  TemplateRecord record;
  record.texts = {{"CSS", config.CSS}, {"Name", config.Name}, {"Version", config.Version}};
  std::vector<TemplateRecord>& links = record.lists["Links"];
  for (const LandingPageLinks& link : config.Links) {
    links.push_back(TemplateRecord{{{"Address", link.Address}, {"Text", link.Text}}, {}});
  }
  return record;
}

}  // namespace

Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links,
                                          std::string version) {
  LandingPageConfig config{css.empty() ? std::string(defaultLandingPageCSS()) : std::move(css),
                           std::move(name), std::move(links), std::move(version)};
  auto parsed = TextTemplate::Parse(std::string(kTemplateName), landingPageTemplate);
  if (!parsed.ok()) return parsed.error();
  auto page = parsed.value().Execute(ToRecord(config));
  if (!page.ok()) return page.error();
  return LandingPageHandler(std::move(page).value());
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
