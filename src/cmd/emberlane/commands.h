// Sub-commands of the emberlane executable.
#pragma once

#include <string>
#include <vector>

namespace emberlane::cmd {

using Args = std::vector<std::string>;

// The usage text, without a line end.
extern const char* const kUsage;
// The exit-consent notice, without a line end.
extern const char* const kConsentNotice;

// Prints the usage text on standard output and exits with status 2.
[[noreturn]] void UsageExit();

void CmdJoin(const std::string& key_path, const std::string& state_path, const Args& args);
void CmdLink(const Args& args);
void CmdPeers(const std::string& state_path);
void CmdConsent(const std::string& folder, const Args& args);
// Who used this node's exit and how much.
void CmdUsage(const std::string& folder, const Args& args);
// Runs the node in the foreground; returns once SIGINT or SIGTERM has
// stopped it.
void CmdUp(const std::string& folder, const std::string& key_path, const std::string& state_path,
           const Args& args);

// Runs the connection engine behind the local control API; returns once
// SIGINT or SIGTERM has stopped it and the engine is closed.
void CmdDaemon(const std::string& folder, const Args& args);

}  // namespace emberlane::cmd
