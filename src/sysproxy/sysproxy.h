// The desktop proxy setting: while the engine is connected, the desktop's
// system-wide proxy points at the local SOCKS5 listener, so that
// applications that follow the desktop setting use the network without
// being configured one by one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace emberlane::sysproxy {

// Applies and removes the desktop proxy setting.
class ProxyApplier {
 public:
  virtual ~ProxyApplier() = default;
  virtual Result<void> Disable() = 0;
  // addr is the SOCKS5 listener's address, "host:port" ("[v6]:port").
  virtual Result<void> Enable(const std::string& addr) = 0;
};

// Changes nothing and always succeeds.
class Noop final : public ProxyApplier {
 public:
  Result<void> Disable() override { return {}; }
  Result<void> Enable(const std::string&) override { return {}; }
};

// GNOME's proxy setting, changed through the gsettings program. Keeps no
// state: every call sets the desktop setting afresh.
class LinuxManager final : public ProxyApplier {
 public:
  // Sets the SOCKS host and port (their results are not looked at) and
  // then the mode "manual", whose result is returned.
  Result<void> Enable(const std::string& addr) override;
  // Sets the mode "none"; host and port keep their last values.
  Result<void> Disable() override;
};

std::shared_ptr<ProxyApplier> NewLinux();

// Runs program, looked up in PATH, with args as its argument list (no
// shell), with standard input, output and error on /dev/null, and waits for
// it. Fails when it cannot be started or ends with a non-zero status.
Result<void> RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace emberlane::sysproxy
