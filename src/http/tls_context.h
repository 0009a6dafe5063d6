// The server side of TLS: an OpenSSL context built from the web configuration's TLS settings,
// rebuilt when the certificate, key or client CA file changes on disk, so that a renewed
// certificate is served without a restart.
//
// Each handshake asks for the current context; that costs a stat of each file. A renewal that
// does not load (a half-written file, a key that does not match) keeps the previous context and
// is reported once for that state of the files.
//
// Thread-safety: Current may be called from any thread. A context handed out stays valid for as
// long as its holder keeps it, even after a reload replaced it.
#pragma once

#include <sys/types.h>

#include <boost/asio/ssl/context.hpp>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error/error.h"
#include "http/tls_settings.h"

namespace qm::http {

// What stat tells about a file: a change of any field counts as a new file.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool exists = false;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path);

// Reads a certificate, key or CA file whole; the caller decides how (bounds, file kinds).
using FileReader = std::function<Result<std::string>(const std::string& path)>;

// Builds one context from the settings, reading the files now with read. Errors name the file
// and the cause ("load certificate /etc/x.pem: no start line").
Result<std::shared_ptr<boost::asio::ssl::context>> BuildTlsContext(const TlsServerConfig& settings,
                                                                   const FileReader& read);

class TlsContextSource {
 public:
  // Fails as BuildTlsContext does.
  static Result<std::shared_ptr<TlsContextSource>> Create(TlsServerConfig settings,
                                                          FileReader read);

  // The context for a new handshake, rebuilt first when a file changed since the last look.
  std::shared_ptr<boost::asio::ssl::context> Current();

 private:
  TlsContextSource(TlsServerConfig settings, FileReader read)
      : settings_(std::move(settings)), read_(std::move(read)) {}
  std::vector<FileStamp> Stamps() const;

  const TlsServerConfig settings_;
  const FileReader read_;
  std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;
  std::vector<FileStamp> loaded_;  // the files' stamps when current_ was built
  std::vector<FileStamp> failed_;  // the stamps of the last reload that failed
};

}  // namespace qm::http
