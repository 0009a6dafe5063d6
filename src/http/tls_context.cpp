#include "http/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <string>

#include "http/client_sans.h"
#include "log/log.h"

namespace qm::http {
namespace {

using boost::asio::ssl::context;

// OpenSSL's errors for a failure, with the queue emptied for the next operation. The last one
// names what gave up ("no start line"); earlier ones tell which decoders were tried.
struct OpenSslFailure {
  unsigned long first = 0;
  unsigned long last = 0;
  std::string Reason(const std::string& fallback) const {
    const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
    return reason != nullptr ? reason : fallback;
  }
};

OpenSslFailure TakeOpenSslErrors() {
  OpenSslFailure failure;
  while (const unsigned long code = ERR_get_error()) {
    if (failure.first == 0) failure.first = code;
    failure.last = code;
  }
  return failure;
}

std::string OpenSslReason(const std::string& fallback) {
  return TakeOpenSslErrors().Reason(fallback);
}

// What a handshake checks of a client certificate beyond OpenSSL's own rules, kept alive
// with the context that points at it.
struct ClientPolicy {
  bool verify = false;  // check the chain against the client CAs
  std::vector<std::string> allowed_sans;
};

int VerifyClient(X509_STORE_CTX* store, void* arg) {
  const auto* policy = static_cast<const ClientPolicy*>(arg);
  if (policy->verify && X509_verify_cert(store) <= 0) return 0;
  if (policy->allowed_sans.empty()) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr || !HasAllowedSan(leaf, policy->allowed_sans)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

struct Holder {
  Holder() : ctx(context::tls_server) {}
  context ctx;
  ClientPolicy policy;
};

// The key from PEM text, checked against the certificate already in place.
qm::Error UsePrivateKey(SSL_CTX* ctx, std::string& pem, const TlsServerConfig& settings) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key =
      bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (key == nullptr) {
    ERR_clear_error();  // OpenSSL only says "unsupported" after trying every decoder
    return Error("load key " + settings.key_file + ": no PEM private key in the file");
  }
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  const OpenSslFailure failure = TakeOpenSslErrors();
  if (used != 1 && ERR_GET_REASON(failure.last) != X509_R_KEY_VALUES_MISMATCH) {
    return Error("load key " + settings.key_file + ": " + failure.Reason("refused"));
  }
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error("load key " + settings.key_file + ": it does not match the certificate " +
                 settings.cert_file);
  }
  return {};
}

Result<std::string> Read(const FileReader& read, const std::string& what, const std::string& path) {
  Result<std::string> text = read(path);
  if (!text.ok()) return Error("load " + what + ": " + text.error().message());
  return text;
}

qm::Error LoadClientCas(SSL_CTX* ctx, const std::string& path, const FileReader& read) {
  Result<std::string> pem = Read(read, "client CA", path);
  if (!pem.ok()) return pem.error();
  BIO* bio = BIO_new_mem_buf(pem.value().data(), static_cast<int>(pem.value().size()));
  if (bio == nullptr) return Error("load client CA " + path + ": out of memory");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert))) {
      sk_X509_NAME_push(names, name);
    }
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();  // the end of the text shows as an error
  BIO_free(bio);
  SSL_CTX_set_client_CA_list(ctx, names);
  if (count == 0) return Error("load client CA " + path + ": no PEM certificate in the file");
  return {};
}

}  // namespace

FileStamp StampOf(const std::string& path) {
  struct stat info {};
  FileStamp stamp;
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.mtime_ns = std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  stamp.ctime_ns = std::int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  return stamp;
}

Result<std::shared_ptr<context>> BuildTlsContext(const TlsServerConfig& settings,
                                                 const FileReader& read) {
  auto holder = std::make_shared<Holder>();
  SSL_CTX* ctx = holder->ctx.native_handle();
  ERR_clear_error();

  SSL_CTX_set_min_proto_version(ctx, static_cast<int>(settings.min_version));
  SSL_CTX_set_max_proto_version(ctx, static_cast<int>(settings.max_version));
  // Client-started renegotiation only costs the server; compression leaks secrets (CRIME).
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // One TLS 1.3 session ticket per handshake, not OpenSSL's two: a client resumes with one, and
  // every ticket costs the server an encryption on each new connection.
  SSL_CTX_set_num_tickets(ctx, 1);
  // OpenSSL's record buffers (about 34 KiB a connection) are given back whenever a connection
  // has nothing buffered: between requests, and for a client that stalls between records.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (settings.prefer_server_cipher_suites) {
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  if (!settings.cipher_suites.empty()) {
    std::string list;
    for (const std::string& suite : settings.cipher_suites) {
      list += (list.empty() ? "" : ":") + suite;
    }
    if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
      return Error("cipher_suites: OpenSSL offers none of them: " +
                   OpenSslReason("no cipher match"));
    }
  }

  Result<std::string> cert = Read(read, "certificate", settings.cert_file);
  if (!cert.ok()) return cert.error();
  boost::system::error_code ec;
  holder->ctx.use_certificate_chain(boost::asio::buffer(cert.value()), ec);
  if (ec) {
    return Error("load certificate " + settings.cert_file + ": " + OpenSslReason(ec.message()));
  }
  Result<std::string> key = Read(read, "key", settings.key_file);
  if (!key.ok()) return key.error();
  if (qm::Error err = UsePrivateKey(ctx, key.value(), settings)) return err;

  const ClientAuth mode = settings.client_auth;
  if (!settings.client_ca_file.empty()) {
    if (qm::Error err = LoadClientCas(ctx, settings.client_ca_file, read)) return err;
  }
  holder->policy.verify = mode == ClientAuth::kVerifyClientCertIfGiven ||
                          mode == ClientAuth::kRequireAndVerifyClientCert;
  holder->policy.allowed_sans = settings.client_allowed_sans;
  int verify = SSL_VERIFY_NONE;
  if (mode != ClientAuth::kNoClientCert) verify = SSL_VERIFY_PEER;
  if (mode == ClientAuth::kRequireAnyClientCert ||
      mode == ClientAuth::kRequireAndVerifyClientCert) {
    verify |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  SSL_CTX_set_verify(ctx, verify, nullptr);
  if (mode != ClientAuth::kNoClientCert) {
    SSL_CTX_set_cert_verify_callback(ctx, VerifyClient, &holder->policy);
  }
  // OpenSSL refuses to resume a session without an id context once client certificates are
  // asked for; a reload makes a new context, whose sessions start afresh.
  static const unsigned char kSessionId[] = "quay_meter";
  SSL_CTX_set_session_id_context(ctx, kSessionId, sizeof kSessionId - 1);
  return std::shared_ptr<context>(holder, &holder->ctx);
}

Result<std::shared_ptr<TlsContextSource>> TlsContextSource::Create(TlsServerConfig settings,
                                                                   FileReader read) {
  std::shared_ptr<TlsContextSource> source(
      new TlsContextSource(std::move(settings), std::move(read)));
  source->loaded_ = source->Stamps();
  Result<std::shared_ptr<context>> built = BuildTlsContext(source->settings_, source->read_);
  if (!built.ok()) return built.error();
  source->current_ = std::move(built).value();
  return source;
}

std::vector<FileStamp> TlsContextSource::Stamps() const {
  return {StampOf(settings_.cert_file), StampOf(settings_.key_file),
          StampOf(settings_.client_ca_file)};
}

std::shared_ptr<context> TlsContextSource::Current() {
  std::vector<FileStamp> now = Stamps();
  std::lock_guard lock(mu_);
  if (now == loaded_ || now == failed_) return current_;
  // Stamped before reading: a file that changes while it is read is read again next time.
  Result<std::shared_ptr<context>> built = BuildTlsContext(settings_, read_);
  if (!built.ok()) {
    failed_ = std::move(now);
    log::Error("Failed to reload the TLS certificate, still serving the previous one: {}",
               built.error().message());
    return current_;
  }
  current_ = std::move(built).value();
  loaded_ = std::move(now);
  failed_.clear();
  log::Info("Reloaded the TLS certificate from {}", settings_.cert_file);
  return current_;
}

}  // namespace qm::http
