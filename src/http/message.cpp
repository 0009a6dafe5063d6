/*
 * Keeps header fields in one flat vector, searched front to back, and builds the plain-text error
 * reply on top of it.
 */
#include "http/message.h"

#include <algorithm>

#include "text/ascii_case.h"

namespace qm::http {

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // The view points into the stored value, so it holds only until the fields change.
    if (EqualsIgnoringAsciiCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Headers::Set(std::string_view name, std::string value) {
  // Removing first leaves one field however many there were; the new one goes last, not in the old
  // place.
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_,
                [&](const auto& field) { return EqualsIgnoringAsciiCase(field.first, name); });
}

void WriteError(Response& response, int status, std::string_view message) {
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.headers.Set("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body.assign(message);
  response.body += '\n';
}

}  // namespace qm::http
