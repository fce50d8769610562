/*
 * Keeps the sharing state as a file whose presence alone means on, and switches the node's exit
 * service; neither half calls the other.
 */
#include "agent/sharing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "api/json.h"
#include "client/node/exit.h"
#include "common/files.h"
#include "exitpolicy/exitpolicy.h"

namespace emberlane::agent {

bool SharingRecord::On() const { return FileExists(path_); }

int64_t SharingRecord::MemberRate() const {
  auto text = ReadFile(path_);
  if (!text) return 0;
  auto o = api::json::Object::Parse(*text, true);
  int64_t rate = 0;
  // The plain form "1" is no JSON object, so it fails to parse and counts as no cap.
  if (!o || !o->Int("member_rate", rate)) return 0;
  return std::max<int64_t>(rate, 0);
}

Result<void> SharingRecord::Set(bool on, int64_t member_rate) {
  if (on) {
    std::string text = member_rate <= 0 ? "1" : "{\"member_rate\":" + std::to_string(member_rate) + "}";
    return WriteFile(path_, text, 0600);
  }
  // A file that is already gone counts as removed, so switching off twice succeeds.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path_, errno));
  return {};
}

void StartSharing(const std::shared_ptr<client::Node>& node, int64_t member_rate) {
  // Set first, so the cap is in place when the exit service comes on.
  node->usage().SetMemberRate(member_rate);
  (void)client::EnableExit(node, std::make_shared<const exitpolicy::Policy>(exitpolicy::Default()));
}

void StopSharing(const std::shared_ptr<client::Node>& node) { client::DisableExit(node); }

}  // namespace emberlane::agent
