/*
 * Checks DirName through a table of paths and expected directories, with no disk access, and
 * MakeDirectories against a real temporary tree that each test creates and removes.
 */
#include "log/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/case_name.h"

namespace qm::log {
namespace {

struct DirCase {
  std::string path;
  std::string dir;
};

void PrintTo(const DirCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.path); }

class DirNameTest : public testing::TestWithParam<DirCase> {};

TEST_P(DirNameTest, TakesTheCleanedDirectoryPart) {
  EXPECT_EQ(DirName(GetParam().path), GetParam().dir);
}

// The directory part is cut off first and then cleaned: "a/../b/x.log" gives "a/../b/", which
// reduces to "b". Leading ".." survives in a relative path but is dropped at the root, and a
// result with nothing left becomes ".".
INSTANTIATE_TEST_SUITE_P(
    Table, DirNameTest,
    testing::Values(DirCase{"", "."}, DirCase{"quay.log", "."}, DirCase{"/quay.log", "/"},
                    DirCase{"/var/log/tidewatch/quay-meter.log", "/var/log/tidewatch"},
                    DirCase{"logs/x.log", "logs"}, DirCase{"./x.log", "."},
                    DirCase{"a//b/./c/x.log", "a/b/c"}, DirCase{"a/../b/x.log", "b"},
                    DirCase{"../x.log", ".."}, DirCase{"../../a/x.log", "../../a"},
                    DirCase{"/../x.log", "/"}, DirCase{"/var/log/", "/var/log"},
                    DirCase{"a/b/../../x.log", "."}),
    [](const auto& info) { return qm::test_support::CaseName(info.param.path); });

class MakeDirectoriesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char pattern[] = "/tmp/qm_path_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { (void)!std::system(("rm -rf '" + root_ + "'").c_str()); }
  std::string root_;
};

TEST_F(MakeDirectoriesTest, CreatesMissingParentsAndAcceptsExisting) {
  const std::string deep = root_ + "/a/b/c";
  ASSERT_FALSE(MakeDirectories(deep, 0755));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Directories that already exist count as success, with or without a trailing slash.
  EXPECT_FALSE(MakeDirectories(deep, 0755));
  EXPECT_FALSE(MakeDirectories(deep + "/", 0755));
}

TEST_F(MakeDirectoriesTest, RefusesAPathThroughARegularFile) {
  const std::string file = root_ + "/plain";
  ASSERT_EQ(std::system(("touch '" + file + "'").c_str()), 0);
  const qm::Error err = MakeDirectories(file + "/sub", 0755);
  ASSERT_TRUE(err);
  // The error names the component that blocked the walk, not the full path requested.
  EXPECT_EQ(err.message(), "mkdir " + file + ": not a directory");
  EXPECT_TRUE(MakeDirectories(file, 0755));
}

}  // namespace
}  // namespace qm::log
