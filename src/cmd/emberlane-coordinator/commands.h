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

void cmdServe(const Args& args);
void cmdInvite(const Args& args);
void cmdMembers(const Args& args);
void cmdLabel(const Args& args);
void cmdRemove(const Args& args);
void cmdInvites(const Args& args);
void cmdRevoke(const Args& args);
void cmdMigrate(const Args& args);

}  // namespace emberlane::cmd
