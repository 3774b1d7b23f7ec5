#include "common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class Files : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(Files, InPlaceWriteKeepsModeAndRefusesLinksAndOddFiles) {
  std::string p = path("config.yml");
  ASSERT_TRUE(writeFileInPlace(p, "one\n", 0644));
  chmod(p.c_str(), 0600);
  ASSERT_TRUE(writeFileInPlace(p, "two\n", 0644));
  EXPECT_EQ(*readFile(p), "two\n");
  struct stat st{};
  stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string target = path("victim");
  ASSERT_TRUE(writeFileInPlace(target, "keep", 0644));
  symlink(target.c_str(), path("link").c_str());
  EXPECT_FALSE(writeFileInPlace(path("link"), "evil", 0644));
  EXPECT_FALSE(openAppendNoFollow(path("link"), 0644));
  EXPECT_EQ(*readFile(target), "keep");

  mkfifo(path("fifo").c_str(), 0644);
  EXPECT_FALSE(writeFileInPlace(path("fifo"), "x", 0644));  // refused without blocking
  ASSERT_TRUE(mkdirAll(path("adir"), 0755));
  auto dir = writeFileInPlace(path("adir"), "x", 0644);
  EXPECT_FALSE(dir);
}

TEST_F(Files, AtomicWriteReplacesWholeWithMode) {
  std::string p = path("sub/dir/cache.txt");
  ASSERT_TRUE(mkdirAll(path("sub/dir"), 0755));
  ASSERT_TRUE(writeFileAtomic(p, "new", 0600));
  EXPECT_EQ(*readFile(p), "new");
  struct stat st{};
  stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(path("sub/dir")), fs::directory_iterator()), 1);
}

// A file two programs write: the daemon (root) replaces what the app (the
// console user) created, and the app must still own it afterwards.
TEST_F(Files, RewriteKeepsOwnerAndModeAndRefusesWhatIsNoRegularFile) {
  std::string p = path("config.yml");
  ASSERT_TRUE(rewriteFileAtomic(p, "new\n", 0640));
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  if (geteuid() == 0) {
    ASSERT_EQ(chown(p.c_str(), 4242, 4343), 0);
  }
  ASSERT_EQ(chmod(p.c_str(), 0604), 0);
  ino_t before = st.st_ino;
  ASSERT_TRUE(rewriteFileAtomic(p, "second\n", 0644));
  EXPECT_EQ(*readFile(p), "second\n");
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before) << "replaced by rename, never rewritten in place";
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }

  std::string target = path("victim");
  ASSERT_TRUE(writeFileAtomic(target, "keep", 0644));
  ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(mkdirAll(path("adir"), 0755));
  for (const char* odd : {"link", "fifo", "adir"}) {
    auto refused = rewriteFileAtomic(path(odd), "evil", 0644);
    ASSERT_FALSE(refused) << odd;
    EXPECT_EQ(refused.error().message(), "replace " + path(odd) + ": not a regular file");
  }
  EXPECT_EQ(*readFile(target), "keep");
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 5) << "no temporary file left";
}

TEST_F(Files, MissingFileIsRecognisable) {
  auto r = readFile(path("none"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kFileNotFound);
}

TEST_F(Files, RegularFileReadRefusesWhatAUserCanPlant) {
  std::string p = path("config.yml");
  ASSERT_TRUE(writeFileInPlace(p, "a: 1\n", 0644));
  EXPECT_EQ(*readRegularFile(p, 5), "a: 1\n");

  auto big = readRegularFile(p, 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), EFBIG);

  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);  // a read would block forever
  EXPECT_FALSE(readRegularFile(path("fifo"), 1024));
  ASSERT_EQ(symlink(p.c_str(), path("link").c_str()), 0);
  EXPECT_FALSE(readRegularFile(path("link"), 1024));
  EXPECT_FALSE(readRegularFile("/dev/zero", 1024));
  EXPECT_FALSE(readRegularFile(dir_, 1024));
  EXPECT_EQ(readRegularFile(path("none"), 1024).error().code(), kFileNotFound);
}

}  // namespace
}  // namespace ostrel
