// The source root as the compiler writes it into __FILE__ and std::source_location.
#ifndef QM_TESTS_SOURCE_ROOT_H_
#define QM_TESTS_SOURCE_ROOT_H_

#include <string>

namespace qm::tests {

// The absolute source directory, or "." when the build maps it away (-ffile-prefix-map=<dir>=.,
// as Debian's build flags do). The tests and the binary are built with the same flags, so the
// callers the binary records start with the same root as this header's own path.
inline std::string CompiledSourceRoot() {
  const std::string file = __FILE__;  // <root>/tests/source_root.h
  return file.substr(0, file.rfind("/tests/"));
}

// `text` with the characters special to a POSIX extended regular expression escaped.
inline std::string RegexLiteral(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace qm::tests

#endif  // QM_TESTS_SOURCE_ROOT_H_
