// Runs a program to completion for tests, capturing its output.
#pragma once

#include <map>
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

}  // namespace emberlane::testing
