// Whole-file reads and writes with the permission rules of the
// configuration folder: new files are created 0600, existing files are
// truncated in place and keep their permission bits.
#pragma once

#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/error.h"

namespace emberlane {

// Reads the whole file. Errors read "open PATH: TEXT" or "read PATH: TEXT".
Result<std::string> ReadFile(const std::string& path);
// Replaces the whole content of path; a missing file is created with mode.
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

}  // namespace emberlane
