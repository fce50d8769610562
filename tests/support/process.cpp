/*
 * Starts programs for the tests, either run to their end by RunProcess or kept alongside the test
 * by BackgroundProcess. Both prepare an ExecImage before fork and read standard output through a
 * pipe. In a BackgroundProcess, ReadLine moves pipe data into pending_ and cuts lines from it, and
 * WaitForLine filters those lines. Wait reaps the child and keeps its exit code in status_, which
 * Stop and the destructor check before sending a signal.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace emberlane::testing {

namespace {

std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The caller's entries win over inherited ones. The value "<unset>" removes a variable, whereas
  // an empty value leaves it set but empty.
  for (const auto& [k, v] : env) {
    if (v == "<unset>") merged.erase(k);
    else merged[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

// The argument and environment vectors of a child, prepared before fork so
// that the child only calls async-signal-safe functions.
class ExecImage {
 public:
  ExecImage(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
      : env_(MergedEnv(env)), argv_(argv) {
    // envp_ and args_ point into the strings of env_ and argv_, so those vectors must not change
    // afterwards.
    for (auto& s : env_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
    for (auto& s : argv_) args_.push_back(s.data());
    args_.push_back(nullptr);
  }

  // In the child: standard output and error to out and err, then the program.
  [[noreturn]] void Exec(int out, int err, const std::string& cwd) const {
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The folder changes before execve, so a relative program path is resolved from cwd; PATH is
    // not searched. A failed chdir and a failed execve both end in 127.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(args_[0], args_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> env_, argv_;
  std::vector<char*> envp_, args_;
};

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& cwd) {
  const ExecImage image(argv, env);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the write ends out of other programs started meanwhile; one holding them
  // would delay the end of file awaited below.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) image.Exec(out_pipe[1], err_pipe[1], cwd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  // Both pipes are drained together. Read one after the other, the child could block on a full
  // second pipe while we waited for the first to end.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the finished pipe can stay in the
        // array.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}


BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env, const std::string& cwd) {
  const ExecImage image(argv, env);
  char tmpl[] = "/tmp/emberlane-stderr-XXXXXX";
  // Standard error goes to a file, so the child can't block on it while a test reads only standard
  // output.
  int err_fd = ::mkstemp(tmpl);
  err_path_ = tmpl;
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) image.Exec(out_pipe[1], err_fd, cwd);
  ::close(out_pipe[1]);
  ::close(err_fd);
  out_fd_ = out_pipe[0];
}

BackgroundProcess::~BackgroundProcess() {
  // An empty status_ means the child is not reaped yet, so its number is still its own.
  if (pid_ > 0 && !status_) Stop(9, std::chrono::milliseconds(2000));
  if (out_fd_ >= 0) ::close(out_fd_);
  if (!err_path_.empty()) ::unlink(err_path_.c_str());
}

std::optional<std::string> BackgroundProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come first, so lines received before the output ended are still returned
    // after out_fd_ is closed. Text without a closing newline stays in pending_.
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // After a timeout or an interrupted poll, the next round checks the deadline again.
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> BackgroundProcess::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers all the lines together. Lines that don't match are used up, so a later
    // call can't wait for them.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

std::optional<int> BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored code.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    // Checked after waitpid, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(10000);
  }
}

int BackgroundProcess::Stop(int sig, std::chrono::milliseconds grace) {
  if (status_) return *status_;
  // kill with -1 or 0 would signal a whole set of processes, so a child that never started must
  // stop here.
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  // A child that had already exited but was not reaped gives its own exit code here.
  if (auto s = Wait(grace)) return *s;
  ::kill(pid_, SIGKILL);
  auto s = Wait(std::chrono::milliseconds(5000));
  return s ? *s : -1;
}

std::string BackgroundProcess::Stderr() const {
  std::string out;
  FILE* f = std::fopen(err_path_.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    // A run of spaces separates once, and trailing spaces leave j equal to i: "a  b " gives "a"
    // and "b".
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "emberlane-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  // mkdtemp fills in tmpl itself. An empty path_ marks a folder that could not be made, and the
  // destructor then removes nothing.
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  // The form with ec doesn't throw on a failed removal, which in a destructor would end the
  // program.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string BinDir() {
  const char* b = std::getenv("EMBERLANE_BIN");
  if (b && *b) return b;
  // Test executables live in BUILD/tests, the programs in BUILD/bin.
  std::error_code ec;
  // For BUILD/tests/x the first parent_path gives BUILD/tests and the second BUILD, so the result
  // is BUILD/bin.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin").string();
}

}  // namespace emberlane::testing
