/*
 * Builds the HTTP server's security settings from the web configuration file. LoadWebSecurity
 * decodes the file, then creates the TLS source and the authenticator only if the file asks for
 * them, and copies the headers. The first failure ends the load, so a partly filled result is
 * never returned.
 */
#include "server/web_setup.h"

#include "config/config_file.h"
#include "config/web_config.h"

namespace qm::server {

Result<WebSecurity> LoadWebSecurity(const std::string& path) {
  WebSecurity security;
  if (path.empty()) return security;
  auto fail = [&path](const qm::Error& err) {
    return qm::Error("web configuration file " + path + ": " + err.message());
  };
  Result<config::WebConfig> config = config::LoadWebConfig(path);
  if (!config.ok()) return fail(config.error());
  if (config.value().tls) {
    auto tls = http::TlsContextSource::Create(*config.value().tls, config::ReadConfigFile);
    if (!tls.ok()) return fail(tls.error());
    security.tls = std::move(tls).value();
  }
  // With no users listed, auth stays null.
  if (!config.value().basic_auth_users.empty()) {
    auto auth = http::BasicAuth::Create(config.value().basic_auth_users);
    if (!auth.ok()) return fail(auth.error());
    security.auth = std::move(auth).value();
  }
  security.headers = config.value().headers;
  return security;
}

}  // namespace qm::server
