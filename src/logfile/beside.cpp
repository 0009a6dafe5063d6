/*
 * Reads the log's directory once and keeps each regular file's identity, size and modification
 * time from a single stat call.
 */
#include "logfile/beside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "log/path.h"

namespace qm::logfile {
namespace {

// /var/log holds a few hundred files; a directory beyond this is not searched further.
constexpr std::size_t kMaxEntries = 4096;

}  // namespace

std::vector<FileBeside> FilesBeside(const std::string& logPath) {
  std::vector<FileBeside> files;
  const std::string directory = log::DirName(logPath);
  DIR* dir = ::opendir(directory.c_str());
  // A directory that cannot be opened gives the same empty list as one without regular files.
  if (dir == nullptr) return files;
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skipped entries count too, "." and ".." included, so this bounds the entries examined, not
    // the files returned.
    if (++seen > kMaxEntries) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    // An entry removed since readdir returned it fails here and is passed over; a symbolic link is
    // examined itself, so the next test drops it.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    files.push_back({directory + "/" + entry->d_name, st.st_dev, st.st_ino,
                     static_cast<std::uint64_t>(st.st_size), st.st_mtim});
  }
  ::closedir(dir);
  return files;
}

}  // namespace qm::logfile
