// Whole-file reads and writes with the permission rules of the
// configuration folder: new files are created 0600, existing files keep
// their permission bits. A write replaces the file atomically: a crash or a
// full disk leaves the old content or the new, never a mix or nothing.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/encoding.h"
#include "common/error.h"

namespace emberlane {

// Reads the whole file. Errors read "open PATH: TEXT" or "read PATH: TEXT".
Result<std::string> ReadFile(const std::string& path);
// Replaces the whole content of path: the data goes to a temporary file in
// the same folder, is synced to disk and renamed over path, and the folder
// is synced. A missing file is created with mode (less the umask); an
// existing one keeps its permission bits (and, for root, its owner). On
// failure path is untouched and the temporary file removed.
Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode = 0600);
// Creates dir and missing parents with mode; an existing folder is left as it is.
Result<void> MkdirAll(const std::string& dir, unsigned mode = 0700);
bool FileExists(const std::string& path);
std::string JoinPath(std::string_view dir, std::string_view name);

// The configuration folder that the node and the launcher share: the user's
// configuration directory ($XDG_CONFIG_HOME when it holds an absolute path,
// else $HOME/.config) joined with "emberlane". Only "emberlane" when neither
// variable helps. Nothing is created here.
std::string ConfigFolder();

// An exclusive advisory lock (flock) on a file or a folder, held until the
// object is destroyed or the process ends. It is independent of POSIX record
// locks, so a database file locked this way stays usable by SQLite in other
// processes. The descriptor is not inherited by child processes.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  // Keeps the lock until the process ends, whatever becomes of this object.
  // Closing a descriptor of a file drops every POSIX record lock the process
  // holds on it, so a lock on a database that this process has open must not
  // be released while the database is in use.
  void HoldUntilExit() { fd_ = -1; }

 private:
  int fd_ = -1;
};

// Takes an exclusive lock on path (an existing file or folder) without
// waiting. When another process holds it the error is "lock PATH: held by
// another process" of kind kRefused; others read "open PATH: TEXT".
Result<FileLock> TryLockExclusive(const std::string& path);

}  // namespace emberlane
