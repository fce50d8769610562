// Sub-commands of the emberlane-coordinator executable.
#pragma once

#include <string>
#include <vector>

namespace emberlane::cmd {

using Args = std::vector<std::string>;

// Defaults shared by the sub-commands.
inline constexpr const char* kDefaultDB = "coordinator.db";
inline constexpr const char* kDefaultListen = "127.0.0.1:8080";
inline constexpr int kDefaultRelayPort = 4001;
inline constexpr const char* kDefaultNetwork = "default";

extern const char* const kCoordinatorUsage;

// Prints the usage text on standard output and exits with status 2.
[[noreturn]] void CoordinatorUsageExit();

void CmdServe(const Args& args);
void CmdInvite(const Args& args);
void CmdMembers(const Args& args);
void CmdLabel(const Args& args);
void CmdRemove(const Args& args);
void CmdInvites(const Args& args);
void CmdRevoke(const Args& args);
void CmdMigrate(const Args& args);

}  // namespace emberlane::cmd
