// Whole-file writes: the permission rules, and that a write replaces the
// file whole or not at all (a full disk, a process killed while writing).
#include "common/files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace emberlane {
namespace {

using namespace std::chrono_literals;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/emberlane-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (auto* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  unsigned Mode(const std::string& path) const {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
  bool mounted_ = false;
};

TEST_F(FilesTest, NewFilesAre0600AndExistingOnesKeepTheirMode) {
  std::string key = JoinPath(dir_, "id.key");
  ASSERT_TRUE(WriteFile(key, "one"));
  EXPECT_EQ(Mode(key), 0600u);
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFile(key, "two"));
  EXPECT_EQ(Mode(key), 0640u);
  EXPECT_EQ(*ReadFile(key), "two");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(Entries(), std::vector<std::string>{"id.key"});
  auto missing = WriteFile(JoinPath(dir_, "no-such-folder/state.json"), "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no-such-folder"), std::string::npos);
}

// On a full file system the write fails and the old content stays whole.
TEST_F(FilesTest, AFullDiskLeavesTheOldFileWhole) {
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
  }
  mounted_ = true;
  const std::string key = JoinPath(dir_, "id.key"), state = JoinPath(dir_, "state.json");
  const std::string old_key(68, 'k'), old_state = R"({"network_id":"n1"})";
  ASSERT_TRUE(WriteFile(key, old_key));
  ASSERT_TRUE(WriteFile(state, old_state));
  // Fill the rest of the disk.
  {
    int fd = ::open(JoinPath(dir_, "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  for (const auto& [path, old] : {std::pair{key, old_key}, std::pair{state, old_state}}) {
    auto r = WriteFile(path, std::string(8192, 'n'));
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().message().find("no space"), std::string::npos) << r.error().message();
    EXPECT_EQ(*ReadFile(path), old) << path;
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"filler", "id.key", "state.json"}));
}

// A writer killed at any moment leaves one whole version or the other; a
// reader meanwhile never sees a partial or empty file either.
TEST_F(FilesTest, AWriterKilledMidWriteLeavesAWholeFile) {
  const std::string path = JoinPath(dir_, "state.json");
  const std::string a(256 * 1024, 'a'), b(300 * 1024, 'b');
  ASSERT_TRUE(WriteFile(path, a));
  for (int round = 0; round < 10; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (uint64_t i = 0;; ++i) (void)WriteFile(path, i % 2 ? a : b);
    }
    for (int i = 0; i < 20; ++i) {
      auto seen = ReadFile(path);
      ASSERT_TRUE(seen);
      ASSERT_TRUE(*seen == a || *seen == b) << "read " << seen->size() << " bytes of a mixed or cut file";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto left = ReadFile(path);
    ASSERT_TRUE(left);
    EXPECT_TRUE(*left == a || *left == b) << "round " << round << ": " << left->size() << " bytes";
  }
}

}  // namespace
}  // namespace emberlane
