/*
 * Turns the text of a web configuration file into a WebConfig, or into one error that lists every
 * fault found. The text is first parsed to a node tree, which StrictDecoder then walks section by
 * section; each section handler passes a callback to ForEachKey, which deals with shape, duplicate
 * and unknown keys for all of them. Faults gather in one list instead of stopping the walk, so a
 * user sees them together. A decoded WebConfig is handed out only when that list is empty, which
 * lets the handlers leave partial values behind.
 */
#include "config/web_config.h"

#include <algorithm>
#include <array>
#include <set>

#include "config/cipher_suites.h"
#include "config/config_file.h"
#include "gocompat/yaml_decoder.h"
#include "gocompat/yaml_tree.h"

namespace qm::config {
namespace {

// Read in both directions: Choice finds the value for a name, and Name finds the name for a value.
// Matching is exact, case included, and error texts list the names in this order.
constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kClientAuthNames = {{
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
}};

// The values are compared with > in CheckTls, so the enumerators must rise with the protocol
// version.
constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> kVersionNames = {{
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
}};

// The security headers a file may set, in the order they are sent.
constexpr std::array<std::string_view, 5> kHeaderNames = {
    "Strict-Transport-Security", "X-Content-Type-Options", "X-Frame-Options", "X-XSS-Protection",
    "Content-Security-Policy"};

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold for bytes above 0x7F.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Keeps text from the file on one line inside an error message: a quote or backslash gains a
// backslash, and a control byte becomes hex, so a tab is written \x09.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\x";
      out += "0123456789abcdef"[(c >> 4) & 0xF];
      out += "0123456789abcdef"[c & 0xF];
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Joins the names of a table for an error text, as in "TLS10, TLS11, TLS12, TLS13".
template <typename T, std::size_t N>
std::string Choices(const std::array<std::pair<std::string_view, T>, N>& table) {
  std::string out;
  for (const auto& [name, value] : table) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

// Walks the node tree by a fixed schema, collecting every fault with its line. The schema is a
// few levels deep and never follows a node into itself, so aliases cannot make it loop.
class StrictDecoder {
 public:
  // Keeps only a reference, so the document must outlive the decoder.
  explicit StrictDecoder(const YamlDocument& document) : document_(document) {}

  WebConfig Decode() {
    WebConfig config;
    const int root = document_.root;
    // A null root gives the default WebConfig without a fault.
    if (YamlIsNull(Node(root))) return config;
    ForEachKey(root, "", [&](const std::string& key, int value) {
      if (key == "tls_server_config") {
        Tls(value, config);
      } else if (key == "http_server_config") {
        HttpServer(value, config);
      } else if (key == "basic_auth_users") {
        Users(value, config);
      } else {
        return false;
      }
      return true;
    });
    return config;
  }

  // In the order the walk meets them. Once this holds an entry, the WebConfig from Decode may be
  // incomplete and must not be used.
  std::vector<std::string> errors;

 private:
  const YamlNode& Node(int id) const { return document_.nodes[static_cast<std::size_t>(id)]; }

  void Fault(int id, const std::string& message) {
    errors.push_back("line " + std::to_string(Node(id).line + 1) + ": " + message);
  }

  static std::string Describe(const YamlNode& node) {
    switch (node.kind) {
      case YamlKind::kMapping:
        return "a mapping";
      case YamlKind::kSequence:
        return "a list";
      default:
        return Quote(node.value);
    }
  }

  // Calls field(key, value) for each entry of a mapping; field returns false for a key that is
  // not in the schema. A null node is an empty mapping.
  template <typename Field>
  void ForEachKey(int id, const std::string& where, Field field) {
    const YamlNode& node = Node(id);
    if (YamlIsNull(node)) return;
    if (node.kind != YamlKind::kMapping) {
      Fault(id, (where.empty() ? std::string("the file") : where) + " must be a mapping, not " +
                    Describe(node));
      return;
    }
    // Holds unknown keys too, so an unknown key written twice gives one "unknown key" fault and
    // one "given twice" fault.
    std::set<std::string> seen;
    // A mapping's children alternate key and value: entry 0 is children 0 and 1, entry 1 is
    // children 2 and 3. Testing i + 1 keeps a key without a value from being read past the end.
    for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
      const int key_id = node.children[i];
      const YamlNode& key = Node(key_id);
      if (key.kind != YamlKind::kScalar) {
        Fault(key_id, "a key" + In(where) + " must be a plain text, not " + Describe(key));
        continue;
      }
      // A repeated key is skipped before field sees it, so the first value stands and the walk
      // goes on to find further faults.
      if (!seen.insert(key.value).second) {
        Fault(key_id, "key " + Quote(key.value) + In(where) + " is given twice");
        continue;
      }
      // A field callback must return true for a known key even when its value was faulty; false
      // would add a misleading "unknown key" fault.
      if (!field(key.value, node.children[i + 1])) {
        Fault(key_id, "unknown key " + Quote(key.value) + In(where));
      }
    }
  }

  static std::string In(const std::string& where) { return where.empty() ? "" : " in " + where; }

  static std::string Path(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
  }

  // Any scalar as its literal text; null as the empty text.
  bool Text(int id, const std::string& name, std::string& out) {
    const YamlNode& node = Node(id);
    if (YamlIsNull(node)) {
      out.clear();
      return true;
    }
    if (node.kind != YamlKind::kScalar) {
      Fault(id, name + " must be a text, not " + Describe(node));
      return false;
    }
    // The scalar's type is not looked at, so an unquoted 123 is accepted as the text "123".
    out = node.value;
    return true;
  }

  void Boolean(int id, const std::string& name, bool& out) {
    const YamlNode& node = Node(id);
    if (YamlIsNull(node)) {
      // A null resets the setting to false, whatever its default was.
      out = false;
      return;
    }
    if (std::optional<bool> value = YamlBoolean(node)) {
      out = *value;
    } else {
      Fault(id, name + " must be true or false, not " + Describe(node));
    }
  }

  // A list of texts; each item is handed to item(text, item_id).
  template <typename Item>
  void TextList(int id, const std::string& name, Item item) {
    const YamlNode& node = Node(id);
    if (YamlIsNull(node)) return;
    if (node.kind != YamlKind::kSequence) {
      Fault(id, name + " must be a list, not " + Describe(node));
      return;
    }
    for (const int child : node.children) {
      std::string text;
      // An item of the wrong shape is faulted and left out, while a null item still reaches the
      // callback as an empty text.
      if (Text(child, name + " item", text)) item(text, child);
    }
  }

  template <typename T, std::size_t N>
  void Choice(int id, const std::string& name,
              const std::array<std::pair<std::string_view, T>, N>& table, T& out) {
    std::string text;
    // A null value becomes the empty text, which matches no name in the tables, so it ends in the
    // unknown-value fault below and out keeps its default.
    if (!Text(id, name, text)) return;
    for (const auto& [word, value] : table) {
      if (word == text) {
        out = value;
        return;
      }
    }
    Fault(id, name + " has the unknown value " + Quote(text) + " (one of " + Choices(table) + ")");
  }

  void Tls(int id, WebConfig& config) {
    const std::string where = "tls_server_config";
    TlsServerConfig tls;
    // Compared with the count after the walk to tell whether this section added faults; faults
    // from earlier sections must not suppress its checks.
    const std::size_t errors_before = errors.size();
    // Set before the key is recognised, so a section holding only an unknown key does not count as
    // empty.
    bool any_key = false;
    bool versions_given = false;
    ForEachKey(id, where, [&](const std::string& key, int value) {
      any_key = true;
      const std::string name = Path(where, key);
      if (key == "cert_file") {
        Text(value, name, tls.cert_file);
      } else if (key == "key_file") {
        Text(value, name, tls.key_file);
      } else if (key == "client_ca_file") {
        Text(value, name, tls.client_ca_file);
      } else if (key == "client_auth_type") {
        Choice(value, name, kClientAuthNames, tls.client_auth);
      } else if (key == "min_version") {
        Choice(value, name, kVersionNames, tls.min_version);
        versions_given = true;
      } else if (key == "max_version") {
        Choice(value, name, kVersionNames, tls.max_version);
        versions_given = true;
      } else if (key == "prefer_server_cipher_suites") {
        Boolean(value, name, tls.prefer_server_cipher_suites);
      } else if (key == "client_allowed_sans") {
        TextList(value, name,
                 [&](const std::string& san, int) { tls.client_allowed_sans.push_back(san); });
      } else if (key == "cipher_suites") {
        TextList(value, name, [&](const std::string& suite, int item) {
          // An unknown name is a fault at the item's own line, while a TLS 1.2 or older suite is
          // stored under its OpenSSL name. If the list names only TLS 1.3 suites, cipher_suites
          // stays empty.
          const std::optional<CipherSuiteName> found = FindCipherSuite(suite);
          if (!found) {
            Fault(item, name + " names the unknown cipher suite " + Quote(suite));
          } else if (!found->tls13) {
            // TLS 1.3 suites are always on; naming them changes nothing.
            tls.cipher_suites.emplace_back(found->openssl);
          }
        });
      } else {
        return false;
      }
      return true;
    });
    // Returning here leaves config.tls unset, which is how WebConfig expresses plain HTTP.
    if (!any_key) return;  // an empty section: plain HTTP
    // A key that did not decode would make the checks of the whole section misleading.
    if (errors.size() == errors_before) CheckTls(id, tls, versions_given);
    config.tls = std::move(tls);
  }

  // Settings that decode one by one but make no sense together.
  void CheckTls(int id, const TlsServerConfig& tls, bool versions_given) {
    // The faults below carry the line of the section's value, since they concern combinations of
    // keys or a missing one. The checks are independent, so one section can collect several.
    const std::string where = "tls_server_config";
    if (tls.cert_file.empty()) Fault(id, where + " needs cert_file");
    if (tls.key_file.empty()) Fault(id, where + " needs key_file");
    const ClientAuth mode = tls.client_auth;
    // The two modes that check a certificate against a CA. RequestClientCert and
    // RequireAnyClientCert are not among them and may go without client_ca_file.
    const bool verifies = mode == ClientAuth::kVerifyClientCertIfGiven ||
                          mode == ClientAuth::kRequireAndVerifyClientCert;
    if (!tls.client_ca_file.empty() && mode == ClientAuth::kNoClientCert) {
      Fault(id, where +
                    ": client_ca_file is set but client_auth_type does not ask for a client "
                    "certificate");
    }
    if (verifies && tls.client_ca_file.empty()) {
      Fault(id, where + ": client_auth_type " + std::string(Name(mode)) +
                    " needs client_ca_file to verify client certificates against");
    }
    // The other modes let a client connect without a certificate, which would leave the list
    // nothing to match.
    if (!tls.client_allowed_sans.empty() && mode != ClientAuth::kRequireAnyClientCert &&
        mode != ClientAuth::kRequireAndVerifyClientCert) {
      Fault(id, where +
                    ": client_allowed_sans needs client_auth_type RequireAnyClientCert or "
                    "RequireAndVerifyClientCert, which require a certificate to match");
    }
    // One given bound is compared with the default of the other. With min_version TLS13 and
    // max_version TLS12 the fault is raised; equal bounds pass and allow a single version.
    if (versions_given && tls.min_version > tls.max_version) {
      Fault(id, where + ": min_version is above max_version");
    }
  }

  static std::string_view Name(ClientAuth mode) {
    // The view points into the constant table, so it stays valid after the return; a mode absent
    // from the table gives an empty name.
    for (const auto& [name, value] : kClientAuthNames) {
      if (value == mode) return name;
    }
    return "";
  }

  void HttpServer(int id, WebConfig& config) {
    const std::string where = "http_server_config";
    ForEachKey(id, where, [&](const std::string& key, int value) {
      if (key == "headers") {
        Headers(value, config);
      } else if (key == "http2") {
        // The value is still decoded, so that something other than a boolean is reported as a
        // fault.
        bool ignored = false;  // HTTP/2 is never offered, so either value serves HTTP/1.1
        Boolean(value, Path(where, key), ignored);
      } else {
        return false;
      }
      return true;
    });
  }

  void Headers(int id, WebConfig& config) {
    const std::string where = "http_server_config.headers";
    // The keys are views, so they must come from kHeaderNames, which lives for the whole program,
    // and not from the key string of the node tree.
    std::map<std::string_view, std::string> given;
    ForEachKey(id, where, [&](const std::string& key, int value) {
      const auto known = std::find(kHeaderNames.begin(), kHeaderNames.end(), key);
      if (known == kHeaderNames.end()) return false;
      const std::string name = Path(where, key);
      std::string text;
      if (!Text(value, name, text)) return true;
      // A line break in a value would end the header early and start another one in the answer. A
      // tab is let through because header values may contain it.
      if (std::any_of(text.begin(), text.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; })) {
        Fault(value, name + " holds a control character");
        return true;
      }
      // Lowercase is used only for the comparison: "DENY" passes the check and is kept as written.
      // An empty text skips both value checks, as it means the header is not sent.
      const std::string lower = Lower(text);
      if (!text.empty() && key == "X-Content-Type-Options" && lower != "nosniff") {
        Fault(value, name + " can only be nosniff, not " + Quote(text));
        return true;
      }
      if (!text.empty() && key == "X-Frame-Options" && lower != "deny" && lower != "sameorigin") {
        Fault(value, name + " can only be deny or sameorigin, not " + Quote(text));
        return true;
      }
      given[*known] = text;
      return true;
    });
    // Going through the table instead of the map gives the sending order of kHeaderNames, whatever
    // the order in the file, and drops the blank values.
    for (const std::string_view header : kHeaderNames) {
      auto it = given.find(header);
      if (it != given.end() && !it->second.empty()) {
        config.headers.emplace_back(std::string(header), it->second);
      }
    }
  }

  void Users(int id, WebConfig& config) {
    const std::string where = "basic_auth_users";
    ForEachKey(id, where, [&](const std::string& user, int value) {
      const std::string name = Path(where, user);
      std::string hash;
      if (!Text(value, name, hash)) return true;
      // Basic auth joins name and password with a colon and splits at the first one. This test
      // comes before the hash test, so an entry wrong in both ways is reported for its name only.
      if (user.find(':') != std::string::npos) {
        Fault(value, name + ": a user name cannot hold a colon, basic auth could never send it");
      } else if (!IsBcryptHash(hash)) {
        Fault(value, name + " is not a bcrypt hash (one that starts with $2a$, $2b$ or $2y$)");
      } else {
        // No earlier entry can be overwritten here, because ForEachKey has already refused a
        // repeated user name.
        config.basic_auth_users[user] = hash;
      }
      return true;
    });
  }

  const YamlDocument& document_;
};

}  // namespace

// Checks the shape only, not whether a password matches. The length test must come first, since
// the index reads after it rely on 60 characters: 7 of prefix, 22 of salt and 31 of hash.
bool IsBcryptHash(std::string_view text) {
  // "$2b$" cost "$" then 22 characters of salt and 31 of hash in bcrypt's base-64 alphabet.
  if (text.size() != 60 || text[0] != '$' || text[1] != '2' || text[3] != '$' || text[6] != '$') {
    return false;
  }
  if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') return false;
  // Requires two digits, so a cost of 5 must be written "05". The first digit test alone would let
  // 39 through; the range test below narrows it to 4 to 31, so "12" passes and "35" does not.
  if (text[4] < '0' || text[4] > '3' || text[5] < '0' || text[5] > '9') return false;
  const int cost = (text[4] - '0') * 10 + (text[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(text.begin() + 7, text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '/';
  });
}

Result<WebConfig> DecodeWebConfig(std::string_view yaml) {
  Result<std::optional<YamlDocument>> document = ReadFirstYamlDocument(yaml);
  if (!document.ok()) return document.error();
  // A text without any document gives the defaults: no TLS, no headers and no users.
  if (!document.value().has_value()) return WebConfig{};
  StrictDecoder decoder(*document.value());
  WebConfig config = decoder.Decode();
  if (decoder.errors.empty()) return config;
  std::string message;
  for (const std::string& e : decoder.errors) message += (message.empty() ? "" : "; ") + e;
  return Error(message);
}

Result<WebConfig> LoadWebConfig(const std::string& path) {
  Result<std::string> text = ReadConfigFile(path);
  // Passed on unchanged; a decoding error below does not contain the path.
  if (!text.ok()) return text.error();
  return DecodeWebConfig(text.value());
}

}  // namespace qm::config
