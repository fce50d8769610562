// Command-line flags in the classic single-dash style: "-name value",
// "-name=value", "--name" alike, boolean flags set by their name alone.
// Parsing stops at the first non-flag argument or after "--".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace emberlane {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a flag; the returned pointer stays valid for the FlagSet's life.
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def,
                                     std::string usage);

  // Parses args (without the program or sub-command name). A flag error is
  // returned with its text; "-h" and "-help" give an error of kind kHelp.
  Result<void> Parse(const std::vector<std::string>& args);

  // Parses args; on an error writes the error text (unless it is a help
  // request) and the listing to standard error and exits with status 2,
  // or 0 for a help request.
  void ParseOrExit(const std::vector<std::string>& args);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // "Usage of NAME:\n" followed by every flag in name order.
  std::string Listing() const;

 private:
  enum class Kind { kString, kBool, kInt, kDuration };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<int64_t> i;
    std::unique_ptr<std::chrono::nanoseconds> d;
    bool set = false;
  };
  Result<void> SetValue(const std::string& name, Flag& f, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses a Go-style duration ("300ms", "1.5h", "2h45m", "10s"); "0" is zero.
Result<std::chrono::nanoseconds> ParseDuration(const std::string& s);
// The Go-style text of a duration ("1m30s", "500ms", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace emberlane
