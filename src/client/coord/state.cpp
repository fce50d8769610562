/*
 * Converts the membership to and from its JSON file, locks the configuration folder and writes the
 * consent record. Save goes through EncodeState and LoadState reads the same five keys back, so a
 * field added to State must be added to both.
 */
#include "client/coord/state.h"

#include <ctime>

#include "api/json.h"
#include "common/encoding.h"
#include "common/files.h"

namespace emberlane::client {
namespace {

std::string AddrInfoJSON(const api::AddrInfo& a) { return api::ToJSON(a); }

}  // namespace

std::string EncodeState(const State& s) {
  std::string compact = api::json::ObjectWriter()
                            .String("coordinator_url", s.coordinator_url)
                            .String("network_id", s.network_id)
                            .String("virtual_ip", s.virtual_ip)
                            .String("member_token", s.member_token)
                            .Raw("relay", AddrInfoJSON(s.relay))
                            .Finish();
  return api::json::Indent(compact, "", "  ");
}

Result<FileLock> LockConfigFolder(const std::string& folder) {
  // An empty folder name means the current directory.
  auto lock = TryLockExclusive(folder.empty() ? std::string(".") : folder);
  // Only a refused lock is reworded; other errors pass through as they are.
  if (!lock && lock.error().is(ErrorKind::kRefused)) {
    return Fail(Error("another emberlane node is using " + folder, ErrorKind::kRefused));
  }
  return lock;
}

// Owner-only mode, because the text includes the member token.
Result<void> State::Save(const std::string& path) const { return WriteFile(path, EncodeState(*this), 0600); }

Result<State> LoadState(const std::string& path) {
  EMB_TRY(text, ReadFile(path));
  EMB_TRY(obj, api::json::Object::Parse(text, /*whole=*/true));
  State s;
  EMB_CHECK(obj.String("coordinator_url", s.coordinator_url));
  EMB_CHECK(obj.String("network_id", s.network_id));
  EMB_CHECK(obj.String("virtual_ip", s.virtual_ip));
  EMB_CHECK(obj.String("member_token", s.member_token));
  std::optional<api::json::Object> relay;
  EMB_CHECK(obj.Child("relay", relay));
  // When Child leaves relay empty, s.relay keeps its default value and the load still succeeds.
  if (relay) EMB_CHECK(api::FromObject(*relay, s.relay));
  return s;
}

Result<void> RecordConsent(const std::string& path) {
  // The only value is a number, so the JSON needs no escaping.
  std::string text = "{\"accepted_at\":" + std::to_string(static_cast<long long>(std::time(nullptr))) + "}";
  return WriteFile(path, text, 0600);
}

}  // namespace emberlane::client
