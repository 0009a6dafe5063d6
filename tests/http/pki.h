// Certificates for TLS tests, made by the openssl command in a private directory: a CA, and
// server or client certificates it signs, with the subject alternative names a test asks for.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qm::testing {

class TestPki {
 public:
  TestPki() {
    char pattern[] = "/tmp/qm-pki-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = made;
  }
  ~TestPki() {
    const std::string command = "rm -rf '" + dir_ + "'";
    (void)!std::system(command.c_str());
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  // A self-signed CA: <name>.pem and <name>.key.
  void MakeCa(const std::string& name) {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=" +
        name + " -keyout " + Key(name) + " -out " + Pem(name) +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  }

  // A certificate for name signed by ca, with subjectAltName sans ("DNS:localhost,IP:127.0.0.1";
  // empty for none).
  void MakeCert(const std::string& name, const std::string& ca, const std::string& sans) {
    const std::string ext = dir_ + "/" + name + ".ext";
    std::ofstream(ext) << (sans.empty() ? "" : "subjectAltName=" + sans + "\n")
                       << "basicConstraints=CA:FALSE\n";
    Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
        " -keyout " + Key(name) + " -out " + dir_ + "/" + name + ".csr");
    Run("openssl x509 -req -days 2 -in " + dir_ + "/" + name + ".csr -CA " + Pem(ca) + " -CAkey " +
        Key(ca) + " -CAcreateserial -extfile " + ext + " -out " + Pem(name));
  }

 private:
  static void Run(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::string dir_;
};

}  // namespace qm::testing
