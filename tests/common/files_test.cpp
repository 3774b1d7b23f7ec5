#include "common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "common/text.h"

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

// What root reads, opens in place or appends to in a folder that another
// account may change: a hard link there may lead to any file of the volume, and a
// file of a third account is not the folder owner's to hand over. Where only
// root may change the folder, whatever is there is root's.
TEST_F(Files, InPlaceOpensRefuseHardLinksAndStrangersFilesWhereOthersMayPlantThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
  const uid_t user = 4242, stranger = 4343;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(mkdirAll(path("root-only"), 0700));
  const std::string victim = path("root-only/victim");
  ASSERT_TRUE(writeFileInPlace(victim, "precious\n", 0644));
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> prepare;  // the folder holds "file"
    std::string refusal;                                    // empty: the open succeeds
  } cases[] = {
      {"a hard link in the user's folder",
       [&](const std::string& f) {
         ASSERT_EQ(::chown(f.c_str(), user, user), 0);
         ASSERT_EQ(::link(victim.c_str(), (f + "/file").c_str()), 0);
       },
       "more than one link, refused"},
      {"a hard link in a folder anyone may write",
       [&](const std::string& f) {
         ASSERT_EQ(::chmod(f.c_str(), 01777), 0);
         ASSERT_EQ(::link(victim.c_str(), (f + "/file").c_str()), 0);
       },
       "more than one link, refused"},
      {"a stranger's file in the user's folder",
       [&](const std::string& f) {
         ASSERT_EQ(::chown(f.c_str(), user, user), 0);
         ASSERT_TRUE(writeFileInPlace(f + "/file", "theirs\n", 0666));
         ASSERT_EQ(::chown((f + "/file").c_str(), stranger, stranger), 0);
       },
       "belongs to another account, refused"},
      {"the user's own file in the user's folder",
       [&](const std::string& f) {
         ASSERT_EQ(::chown(f.c_str(), user, user), 0);
         ASSERT_TRUE(writeFileInPlace(f + "/file", "mine\n", 0644));
         ASSERT_EQ(::chown((f + "/file").c_str(), user, user), 0);
       },
       ""},
      {"a file of root's in the user's folder",
       [&](const std::string& f) {
         ASSERT_EQ(::chown(f.c_str(), user, user), 0);
         ASSERT_TRUE(writeFileInPlace(f + "/file", "ours\n", 0644));
       },
       ""},
      {"a hard link in root's folder", [&](const std::string& f) { ASSERT_EQ(::link(victim.c_str(), (f + "/file").c_str()), 0); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = path("folder"), file = folder + "/file";
    fs::remove_all(folder);
    ASSERT_TRUE(mkdirAll(folder, 0755));
    c.prepare(folder);
    const std::string before = readFile(file).valueOr("");
    auto opened = openFolderSafely(folder);
    ASSERT_TRUE(opened);
    auto viaFolder = openAppendNoFollow(*opened, "file", 0644);
    auto byPath = openAppendNoFollow(file, 0644);
    auto inPlace = writeFileInPlace(file, before, 0644);
    auto read = readRegularFile(file, 1 << 20);
    auto readViaFolder = readRegularFile(*opened, "file", 1 << 20);
    if (c.refusal.empty()) {
      EXPECT_TRUE(viaFolder && byPath && inPlace && read && readViaFolder);
      continue;
    }
    ASSERT_FALSE(viaFolder || byPath || inPlace || read || readViaFolder);
    for (const auto* refused :
         {&viaFolder.error(), &byPath.error(), &inPlace.error(), &read.error(), &readViaFolder.error()})
      EXPECT_EQ(refused->message(), "open " + file + ": " + c.refusal);
    EXPECT_EQ(readFile(file).valueOr(""), before);
  }
  EXPECT_EQ(*readFile(victim), "precious\n");
  fs::remove_all(path("folder"));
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

// A replacement by root in the user's folder keeps the owner of the file it
// replaces only when that file may be the user's: one the user could have
// planted there (a second name of a stranger's file, or a stranger's file)
// gives its account nothing, and the new file is the folder owner's.
TEST_F(Files, ARewriteInTheUsersFolderNeverHandsTheFileToAStranger) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
  const uid_t user = 4242, stranger = 4343;
  const std::string folder = path("folder"), file = folder + "/config.yml", theirs = path("theirs");
  ASSERT_TRUE(mkdirAll(folder, 0755));
  ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
  ASSERT_TRUE(writeFileAtomic(theirs, "theirs\n", 0644));
  ASSERT_EQ(::chown(theirs.c_str(), stranger, stranger), 0);
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "a hard link to a stranger's file" : "a stranger's file");
    fs::remove(file);
    if (linked) {
      ASSERT_EQ(::link(theirs.c_str(), file.c_str()), 0);
    } else {
      ASSERT_TRUE(writeFileAtomic(file, "x\n", 0644));
      ASSERT_EQ(::chown(file.c_str(), stranger, stranger), 0);
    }
    using Write = Result<void> (*)(const std::string&, std::string_view, mode_t);
    for (Write write : {Write(&rewriteFileAtomic), Write(&writeFileAtomic)}) {
      ASSERT_TRUE(write(file, "ours\n", 0644));
      struct stat st{};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user);
      EXPECT_EQ(st.st_gid, user);
      ASSERT_EQ(::chown(file.c_str(), stranger, stranger), 0);  // as planted, for the next write
    }
  }
  EXPECT_EQ(*readFile(theirs), "theirs\n");
  // The user's own file keeps its owner, as before.
  ASSERT_EQ(::chown(file.c_str(), user, 4343), 0);
  ASSERT_TRUE(rewriteFileAtomic(file, "again\n", 0644));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4343u);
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

// A user's folders, as the daemon (root) walks them: every level below the
// user's home may be swapped for a link, to a folder of the user's or to one
// only root may see. No link is followed, nothing is read or made where one
// points, and the refusal names the link.
TEST_F(Files, NoLinkBelowAFolderOthersMayChangeIsFollowed) {
  const std::string levels[] = {"home", "home/Library", "home/Library/Application Support",
                                "home/Library/Application Support/Ostrel",
                                "home/Library/Application Support/Ostrel/daemon"};
  const std::string deepest = path(levels[4]);
  for (const auto& level : levels) {
    SCOPED_TRACE(level);
    fs::remove_all(path("home"));
    fs::remove_all(path("elsewhere"));
    ASSERT_TRUE(mkdirAll(deepest, 0755));
    ASSERT_TRUE(writeFileAtomic(joinPath(deepest, "config.yml"), "mine\n", 0644));
    // The link points at a copy of what it replaced, so that following it
    // would find everything in place; the root-only one holds nothing.
    ASSERT_EQ(::rename(path(level).c_str(), path("elsewhere").c_str()), 0);
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path(level).c_str()), 0);

    auto opened = openFolderSafely(deepest);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), ELOOP);
    EXPECT_EQ(opened.error().message(), "open folder " + path(level) + ": a symbolic link, refused");
    auto read = readRegularFileSafely(joinPath(deepest, "config.yml"), 1024);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), ELOOP);

    fs::remove_all(path("elsewhere"));
    ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0700), 0);
    EXPECT_FALSE(openFolderSafely(deepest, 0755));
    EXPECT_TRUE(fs::is_empty(path("elsewhere"))) << "nothing made where the link points";
  }
  fs::remove_all(path("home"));
  ASSERT_TRUE(openFolderSafely(deepest, 0755)) << "missing folders are made";
  EXPECT_TRUE(fs::is_directory(deepest));
  EXPECT_FALSE(openFolderSafely(deepest + "/../../Ostrel")) << "no way up from a folder reached by name";
  EXPECT_TRUE(openFolderSafely(path("home/./Library")));
}

// Where only root (or we) can change a folder, its links are its owner's and
// are followed; from a folder that another user owns, or that anyone may
// write, on, none is. Walked relative to a folder of ours.
TEST_F(Files, LinksAreFollowedOnlyWhereNobodyElseCouldHavePutThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(mkdirAll(path("real/sub"), 0755));
  ASSERT_EQ(::symlink("real", path("ours").c_str()), 0);
  ASSERT_EQ(::symlink("sub", path("real/link").c_str()), 0);
  const std::string cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool followed;
  } cases[] = {
      {"root's folders", [] {}, true},
      {"a user's folder", [] { ASSERT_EQ(::chown("real", 4242, 4242), 0); }, false},
      {"a folder anyone may write", [] { ASSERT_EQ(::chmod("real", 01777), 0); }, false},
      {"a folder its group may write", [] { ASSERT_EQ(::chmod("real", 0775), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chown("real", 0, 0), 0);
    ASSERT_EQ(::chmod("real", 0755), 0);
    c.prepare();
    EXPECT_TRUE(openFolderSafely("ours")) << "a link in a folder of ours";
    auto opened = openFolderSafely("ours/link");
    EXPECT_EQ(opened.ok(), c.followed) << (opened ? "" : opened.error().message());
    if (!c.followed) {
      EXPECT_EQ(opened.error().message(), "open folder ours/link: a symbolic link, refused");
    }
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_TRUE(openFolderSafely("/"));
}

}  // namespace
}  // namespace ostrel
