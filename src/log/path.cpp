/*
 * Cleans paths as plain text and creates chains of directories. DirName builds on CleanPath, while
 * MakeDirectories takes the path as given, recurses towards the root until it meets something that
 * exists, and creates the levels on the way back.
 */
#include "log/path.h"

#include <errno.h>
#include <sys/stat.h>

#include <vector>

#include "error/os_error.h"

namespace qm::log {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it but not another "..": "a/../../b" gives "../b", while
      // "/a/../../b" gives "/b" because nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string DirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut text so that "/x.log" gives "/" and not ".".
  return CleanPath(path.substr(0, slash + 1));
}

qm::Error MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this one; a concurrent creator is not an error.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  // A slash at position 0 means the parent is the root, which ends the recursion.
  if (slash != std::string_view::npos && slash > 0) {
    if (qm::Error err = MakeDirectories(std::string(trimmed.substr(0, slash)), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first because the lstat below may overwrite errno.
    const int saved = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, saved);
  }
  return {};
}

}  // namespace qm::log
