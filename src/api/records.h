// The JSON records exchanged with the coordinator and served by the
// control API.
//
// Encoding: keys in declaration order; strings escape <, >, &, U+2028 and
// U+2029 as \uXXXX; a list that is absent (std::nullopt) is written as null,
// a present list (even empty) as an array. Fields documented "omitted when
// empty" are left out when empty/false/zero/empty-or-absent list.
//
// Decoding: unknown keys are ignored; missing keys and null leave the zero
// value; a key matches case-insensitively when no key matches exactly; a
// value of the wrong JSON type fails the whole read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace emberlane::api {

namespace json {
class Object;
}  // namespace json

// A list that may be absent (null) or present (an array, possibly empty).
template <class T>
using List = std::optional<std::vector<T>>;

struct AddrInfo {
  std::string peer_id;       // "peer_id"
  List<std::string> addrs;  // "addrs"
  bool operator==(const AddrInfo&) const = default;
};

struct MemberInfo {
  std::string peer_id;         // "peer_id"
  std::string virtual_ip;      // "virtual_ip"
  List<std::string> addrs;    // "addrs"
  bool is_exit = false;        // "is_exit"
  bool is_relay = false;       // "is_relay"
  std::string label;          // "label"
  List<std::string> subnets;  // "subnets", omitted when empty
  int64_t last_seen = 0;       // "last_seen", omitted when 0
  bool operator==(const MemberInfo&) const = default;
};

struct JoinRequest {
  std::string invite_token;        // "invite_token"
  std::string peer_id;             // "peer_id"
  std::string pub_key;             // "pubkey"
  List<std::string> listen_addrs;  // "listen_addrs"
  // The signature of JoinProofMessage by the key of PubKey, standard
  // base64 with padding; omitted when empty.
  std::string proof;  // "proof"
  bool operator==(const JoinRequest&) const = default;
};

// The bytes that a join proof signs: the domain text "emberlane-join-proof/1",
// the coordinator URL exactly as the joining node sends its requests to it,
// and the invite token, each preceded by its length in bytes as an unsigned
// varint. A proof thus holds for one coordinator and one invite only.
inline constexpr std::string_view kJoinProofDomain = "emberlane-join-proof/1";
std::string JoinProofMessage(std::string_view coordinator_url, std::string_view invite_token);

struct JoinResponse {
  std::string network_id;    // "network_id"
  std::string virtual_ip;    // "virtual_ip"
  std::string member_token;  // "member_token"
  AddrInfo relay;           // "relay"
  List<MemberInfo> roster;  // "roster"
  bool operator==(const JoinResponse&) const = default;
};

struct DirectoryResponse {
  AddrInfo relay;            // "relay"
  List<MemberInfo> members;  // "members"
  bool operator==(const DirectoryResponse&) const = default;
};

struct AnnounceRequest {
  std::string peer_id;         // "peer_id"
  List<std::string> addrs;    // "addrs"
  bool is_exit = false;        // "is_exit"
  bool is_relay = false;       // "is_relay"
  std::string label;          // "label"
  List<std::string> subnets;  // "subnets", omitted when empty
  bool operator==(const AnnounceRequest&) const = default;
};

struct ExitHealth {
  std::string peer_id;     // "peer_id"
  std::string virtual_ip;  // "virtual_ip"
  std::string label;      // "label"
  bool healthy = false;   // "healthy"
  int64_t latency_ms = 0;  // "latency_ms"
  bool operator==(const ExitHealth&) const = default;
};

struct Metrics {
  int64_t consumer_bytes_up = 0;    // "consumer_bytes_up"
  int64_t consumer_bytes_down = 0;  // "consumer_bytes_down"
  int64_t consumer_active = 0;     // "consumer_active"
  int64_t consumer_total = 0;      // "consumer_total"
  int64_t exit_bytes_up = 0;        // "exit_bytes_up"
  int64_t exit_bytes_down = 0;      // "exit_bytes_down"
  int64_t exit_active = 0;         // "exit_active"
  int64_t exit_total = 0;          // "exit_total"
  bool operator==(const Metrics&) const = default;
};

struct Status {
  bool joined = false;        // "joined"
  std::string network_id;      // "network_id", omitted when empty
  std::string virtual_ip;      // "virtual_ip", omitted when empty
  bool connected = false;     // "connected"
  std::string current_exit;    // "current_exit", omitted when empty
  bool providing = false;     // "providing"
  bool proxy_applied = false;  // "proxy_applied"
  std::string socks_addr;      // "socks_addr", omitted when empty
  std::string route;          // "route", omitted when empty
  int64_t hops = 0;           // "hops", omitted when 0
  bool auto_exit = false;        // "auto", omitted when false
  bool operator==(const Status&) const = default;
};

// One member's use of this node's exit: bytes and connections over the last
// 30 days (today included), the connections open now and the last time it
// moved data (Unix seconds, 0 for never).
struct MemberUsage {
  std::string peer_id;     // "peer_id"
  std::string virtual_ip;  // "virtual_ip"
  std::string label;      // "label"
  int64_t bytes_up = 0;    // "bytes_up": to destinations
  int64_t bytes_down = 0;  // "bytes_down": from destinations
  int64_t today_up = 0;    // "today_up"
  int64_t today_down = 0;  // "today_down"
  int64_t active = 0;     // "active"
  int64_t total = 0;      // "total"
  int64_t last_seen = 0;   // "last_seen"
  bool operator==(const MemberUsage&) const = default;
};

// The exit's traffic in one minute, all members together.
struct UsageMinute {
  int64_t minute = 0;     // "minute": its start, Unix seconds
  int64_t bytes_up = 0;    // "bytes_up"
  int64_t bytes_down = 0;  // "bytes_down"
  bool operator==(const UsageMinute&) const = default;
};

struct Usage {
  int64_t member_rate = 0;             // "member_rate": the cap per member, bytes per second, 0 for none
  std::vector<MemberUsage> members;   // "members"
  std::vector<UsageMinute> history;   // "history": the last hour, oldest first
  bool operator==(const Usage&) const = default;
};

// Compact JSON, no line end.
std::string ToJSON(const AddrInfo& v);
std::string ToJSON(const MemberInfo& v);
std::string ToJSON(const JoinRequest& v);
std::string ToJSON(const JoinResponse& v);
std::string ToJSON(const DirectoryResponse& v);
std::string ToJSON(const AnnounceRequest& v);
std::string ToJSON(const ExitHealth& v);
std::string ToJSON(const Metrics& v);
std::string ToJSON(const Status& v);
std::string ToJSON(const Usage& v);
std::string ToJSON(const std::vector<ExitHealth>& v);  // an array

// How much of the input a read takes.
enum class ReadMode {
  kFirstValue,  // the first JSON value; anything behind it is ignored (a response body)
  kWhole,       // exactly one JSON value, apart from white space (a stored file)
};

// Each read fails on invalid JSON, on a wrong JSON type, and on a top-level
// value that is not an object (null gives the zero record).
Result<AddrInfo> ParseAddrInfo(std::string_view text, ReadMode mode = ReadMode::kFirstValue);
Result<MemberInfo> ParseMemberInfo(std::string_view text, ReadMode mode = ReadMode::kFirstValue);
Result<JoinRequest> ParseJoinRequest(std::string_view text, ReadMode mode = ReadMode::kFirstValue);
Result<JoinResponse> ParseJoinResponse(std::string_view text, ReadMode mode = ReadMode::kFirstValue);
Result<DirectoryResponse> ParseDirectoryResponse(std::string_view text, ReadMode mode = ReadMode::kFirstValue);
Result<AnnounceRequest> ParseAnnounceRequest(std::string_view text, ReadMode mode = ReadMode::kFirstValue);
Result<ExitHealth> ParseExitHealth(std::string_view text, ReadMode mode = ReadMode::kFirstValue);
Result<Metrics> ParseMetrics(std::string_view text, ReadMode mode = ReadMode::kFirstValue);
Result<Status> ParseStatus(std::string_view text, ReadMode mode = ReadMode::kFirstValue);
Result<Usage> ParseUsage(std::string_view text, ReadMode mode = ReadMode::kFirstValue);

// Fill a record from an already parsed object, by the same decoding rules;
// for records embedded in other documents (the relay of the state file).
Result<void> FromObject(const json::Object& obj, AddrInfo& out);
Result<void> FromObject(const json::Object& obj, MemberInfo& out);
Result<void> FromObject(const json::Object& obj, JoinRequest& out);
Result<void> FromObject(const json::Object& obj, JoinResponse& out);
Result<void> FromObject(const json::Object& obj, DirectoryResponse& out);
Result<void> FromObject(const json::Object& obj, AnnounceRequest& out);
Result<void> FromObject(const json::Object& obj, ExitHealth& out);
Result<void> FromObject(const json::Object& obj, Metrics& out);
Result<void> FromObject(const json::Object& obj, Status& out);
Result<void> FromObject(const json::Object& obj, Usage& out);

}  // namespace emberlane::api
