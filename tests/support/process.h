// Runs a program to completion for tests, capturing its output.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace emberlane::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out, err;
};

// Runs argv[0] (a path) with argv, the given extra environment (KEY=VALUE
// replacing or adding), and optional working directory. Variables whose value
// is "<unset>" are removed.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& cwd = "");

// A program running in the background whose standard output is read line
// by line; standard error goes to a file. Killed and reaped on destruction.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                    const std::string& cwd = "");
  ~BackgroundProcess();
  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The next line of standard output (without its line feed), or nullopt at
  // end of output or after the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one starts with prefix; returns it.
  std::optional<std::string> WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
  // Sends a signal and waits for the exit; returns the exit status (-1 when signalled).
  int Stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the program to end by itself.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything the program wrote to standard error so far.
  std::string Stderr() const;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string err_path_;
  std::string pending_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// Splits a line at blanks.
std::vector<std::string> Fields(const std::string& line);

// A fresh temporary directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The folder of the built executables.
std::string BinDir();
// The checkout the tests were built from (the Go and JS peers live there).
std::string SourceDir();

}  // namespace emberlane::testing
