/*
 * Reads, replaces and locks files, reporting system call failures through PathError. WriteFile
 * leaves the target alone until the new content is complete: it fills a fresh file beside it with
 * WriteAll, syncs and closes that, then renames it over the target. JoinPath and DirOf work on the
 * text of a path alone, without asking the file system. Locking stands apart: TryLockExclusive
 * hands its descriptor to a FileLock, and closing that descriptor is what gives the lock up.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace emberlane {

namespace {

std::optional<uint64_t> RandomSuffix() {
  uint64_t r = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's random pool is not
  // ready; WriteFile then makes do with the process id and its attempt counter.
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) return std::nullopt;
  return r;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Writes all of data to fd.
int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write may take fewer bytes than offered, so the loop moves on by n: of 10 bytes with 4
    // taken, the next call offers the last 6.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Works on the text only: "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x".
std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  struct stat old{};
  const bool exists = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const std::string dir = DirOf(path);
  const std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);

  // A name of our own next to path: the rename must not cross file systems.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // Mixing in attempt gives a new name on each pass even when RandomSuffix yields nothing.
    const uint64_t r = RandomSuffix().value_or(0) ^ (static_cast<uint64_t>(::getpid()) << 20) ^ attempt;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(r));
    tmp = JoinPath(dir, "." + base + suffix);
    // O_EXCL refuses a name that is already taken, and the loop then tries another, up to 17 in
    // all. A replacement starts as 0600 and gets the old bits from fchmod, which, unlike open,
    // ignores the umask.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) return Fail(PathError("open", path, errno));
  }
  // The errno passed in is read before close and unlink run, so they cannot disturb the error that
  // is reported.
  auto fail = [&](const char* op, int err) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError(op, path, err));
  };
  if (exists) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod", errno);
    if (::geteuid() == 0) (void)!::fchown(fd, old.st_uid, old.st_gid);
  }
  if (int err = WriteAll(fd, data); err != 0) return fail("write", err);
  // Must come before the rename, or a crash could leave path naming data that never reached the
  // disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  int err = ::close(fd) == 0 ? 0 : errno;
  // Cleared even when close failed, so that fail does not close the same descriptor number twice.
  fd = -1;
  if (err != 0) return fail("close", err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The rename itself lasts once the folder's entry is on disk.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  // Parents come first: for "/a/b/c" the recursion goes down to "/a", where the slash at index 0
  // ends it.
  if (slash != std::string::npos && slash > 0) {
    EMB_CHECK(MkdirAll(dir.substr(0, slash), mode));
  }
  // EEXIST passes because another process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
  return {};
}

// Follows symbolic links and is true for folders too. A stat that fails for another reason, such
// as a parent folder that may not be searched, also reads as false.
bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

namespace {

// The user's configuration directory: $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config; empty when neither works.
std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    // A relative value gives the empty result at once; HOME is not consulted then.
    if (xdg[0] != '/') return {};
    return xdg;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return JoinPath(home, ".config");
}

// Joins and tidies a path: no doubled or trailing slashes.
std::string CleanJoin(const std::string& dir, const std::string& name) {
  std::string joined = dir.empty() ? name : dir + "/" + name;
  std::string out;
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  // The size test keeps a lone "/" from becoming empty.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string ConfigFolder() { return CleanJoin(UserConfigDir(), "emberlane"); }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Releases the lock this object held before it takes over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> TryLockExclusive(const std::string& path) {
  // Read-only is enough for flock, and opens a folder as well as a file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // The FileLock owns fd from here on, so the error returns below close it.
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail(Error("lock " + path + ": held by another process", ErrorKind::kRefused));
    return Fail(PathError("lock", path, errno));
  }
  return lock;
}

}  // namespace emberlane
