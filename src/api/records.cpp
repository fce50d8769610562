#include "api/records.h"

#include "api/json.h"

namespace emberlane::api {
namespace {

// A list of records: null when absent, else an array of their objects.
template <class T>
std::string ListJSON(const List<T>& list) {
  if (!list) return "null";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(ToJSON((*list)[i]));
  }
  out.push_back(']');
  return out;
}

Result<void> ReadChild(const json::Object& obj, std::string_view key, AddrInfo& out) {
  std::optional<json::Object> child;
  EMB_CHECK(obj.Child(key, child));
  if (child) EMB_CHECK(FromObject(*child, out));
  return {};
}

Result<void> ReadChildren(const json::Object& obj, std::string_view key, List<MemberInfo>& out) {
  std::optional<std::vector<json::Object>> children;
  EMB_CHECK(obj.Children(key, children));
  if (!children) return {};
  std::vector<MemberInfo> list(children->size());
  for (size_t i = 0; i < children->size(); ++i) EMB_CHECK(FromObject((*children)[i], list[i]));
  out = std::move(list);
  return {};
}

template <class T>
Result<T> ParseRecord(std::string_view text, ReadMode mode) {
  EMB_TRY(obj, json::Object::Parse(text, mode == ReadMode::kWhole));
  T v;
  EMB_CHECK(FromObject(obj, v));
  return v;
}

}  // namespace

// ---------------------------------------------------------------- writing

std::string ToJSON(const AddrInfo& v) {
  return json::ObjectWriter().String("peer_id", v.PeerID).Strings("addrs", v.Addrs).Finish();
}

std::string ToJSON(const MemberInfo& v) {
  return json::ObjectWriter()
      .String("peer_id", v.PeerID)
      .String("virtual_ip", v.VirtualIP)
      .Strings("addrs", v.Addrs)
      .Bool("is_exit", v.IsExit)
      .Bool("is_relay", v.IsRelay)
      .String("label", v.Label)
      .StringsIfNotEmpty("subnets", v.Subnets)
      .IntIfNotZero("last_seen", v.LastSeen)
      .Finish();
}

namespace {

void AppendWithLength(std::string& out, std::string_view field) {
  for (uint64_t n = field.size(); ; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  out.append(field);
}

}  // namespace

std::string JoinProofMessage(std::string_view coordinator_url, std::string_view invite_token) {
  std::string out;
  AppendWithLength(out, kJoinProofDomain);
  AppendWithLength(out, coordinator_url);
  AppendWithLength(out, invite_token);
  return out;
}

std::string ToJSON(const JoinRequest& v) {
  return json::ObjectWriter()
      .String("invite_token", v.InviteToken)
      .String("peer_id", v.PeerID)
      .String("pubkey", v.PubKey)
      .Strings("listen_addrs", v.ListenAddrs)
      .StringIfNotEmpty("proof", v.Proof)
      .Finish();
}

std::string ToJSON(const JoinResponse& v) {
  return json::ObjectWriter()
      .String("network_id", v.NetworkID)
      .String("virtual_ip", v.VirtualIP)
      .String("member_token", v.MemberToken)
      .Raw("relay", ToJSON(v.Relay))
      .Raw("roster", ListJSON(v.Roster))
      .Finish();
}

std::string ToJSON(const DirectoryResponse& v) {
  return json::ObjectWriter().Raw("relay", ToJSON(v.Relay)).Raw("members", ListJSON(v.Members)).Finish();
}

std::string ToJSON(const AnnounceRequest& v) {
  return json::ObjectWriter()
      .String("peer_id", v.PeerID)
      .Strings("addrs", v.Addrs)
      .Bool("is_exit", v.IsExit)
      .Bool("is_relay", v.IsRelay)
      .String("label", v.Label)
      .StringsIfNotEmpty("subnets", v.Subnets)
      .Finish();
}

std::string ToJSON(const ExitHealth& v) {
  return json::ObjectWriter()
      .String("peer_id", v.PeerID)
      .String("virtual_ip", v.VirtualIP)
      .String("label", v.Label)
      .Bool("healthy", v.Healthy)
      .Int("latency_ms", v.LatencyMs)
      .Finish();
}

std::string ToJSON(const Metrics& v) {
  return json::ObjectWriter()
      .Int("consumer_bytes_up", v.ConsumerBytesUp)
      .Int("consumer_bytes_down", v.ConsumerBytesDown)
      .Int("consumer_active", v.ConsumerActive)
      .Int("consumer_total", v.ConsumerTotal)
      .Int("exit_bytes_up", v.ExitBytesUp)
      .Int("exit_bytes_down", v.ExitBytesDown)
      .Int("exit_active", v.ExitActive)
      .Int("exit_total", v.ExitTotal)
      .Finish();
}

std::string ToJSON(const Usage& v) {
  std::string members = "[";
  for (const auto& m : v.Members) {
    if (members.size() > 1) members.push_back(',');
    members += json::ObjectWriter()
                   .String("peer_id", m.PeerID)
                   .String("virtual_ip", m.VirtualIP)
                   .String("label", m.Label)
                   .Int("bytes_up", m.BytesUp)
                   .Int("bytes_down", m.BytesDown)
                   .Int("today_up", m.TodayUp)
                   .Int("today_down", m.TodayDown)
                   .Int("active", m.Active)
                   .Int("total", m.Total)
                   .Int("last_seen", m.LastSeen)
                   .Finish();
  }
  members.push_back(']');
  std::string history = "[";
  for (const auto& h : v.History) {
    if (history.size() > 1) history.push_back(',');
    history += json::ObjectWriter()
                   .Int("minute", h.Minute)
                   .Int("bytes_up", h.BytesUp)
                   .Int("bytes_down", h.BytesDown)
                   .Finish();
  }
  history.push_back(']');
  return json::ObjectWriter()
      .Int("member_rate", v.MemberRate)
      .Raw("members", members)
      .Raw("history", history)
      .Finish();
}

std::string ToJSON(const Status& v) {
  return json::ObjectWriter()
      .Bool("joined", v.Joined)
      .StringIfNotEmpty("network_id", v.NetworkID)
      .StringIfNotEmpty("virtual_ip", v.VirtualIP)
      .Bool("connected", v.Connected)
      .StringIfNotEmpty("current_exit", v.CurrentExit)
      .Bool("providing", v.Providing)
      .Bool("proxy_applied", v.ProxyApplied)
      .StringIfNotEmpty("socks_addr", v.SocksAddr)
      .StringIfNotEmpty("route", v.Route)
      .IntIfNotZero("hops", v.Hops)
      .BoolIfTrue("auto", v.Auto)
      .Finish();
}

std::string ToJSON(const std::vector<ExitHealth>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(ToJSON(v[i]));
  }
  out.push_back(']');
  return out;
}

// ---------------------------------------------------------------- reading

Result<void> FromObject(const json::Object& o, AddrInfo& out) {
  EMB_CHECK(o.String("peer_id", out.PeerID));
  EMB_CHECK(o.Strings("addrs", out.Addrs));
  return {};
}

Result<void> FromObject(const json::Object& o, MemberInfo& out) {
  EMB_CHECK(o.String("peer_id", out.PeerID));
  EMB_CHECK(o.String("virtual_ip", out.VirtualIP));
  EMB_CHECK(o.Strings("addrs", out.Addrs));
  EMB_CHECK(o.Bool("is_exit", out.IsExit));
  EMB_CHECK(o.Bool("is_relay", out.IsRelay));
  EMB_CHECK(o.String("label", out.Label));
  EMB_CHECK(o.Strings("subnets", out.Subnets));
  EMB_CHECK(o.Int("last_seen", out.LastSeen));
  return {};
}

Result<void> FromObject(const json::Object& o, JoinRequest& out) {
  EMB_CHECK(o.String("invite_token", out.InviteToken));
  EMB_CHECK(o.String("peer_id", out.PeerID));
  EMB_CHECK(o.String("pubkey", out.PubKey));
  EMB_CHECK(o.Strings("listen_addrs", out.ListenAddrs));
  EMB_CHECK(o.String("proof", out.Proof));
  return {};
}

Result<void> FromObject(const json::Object& o, JoinResponse& out) {
  EMB_CHECK(o.String("network_id", out.NetworkID));
  EMB_CHECK(o.String("virtual_ip", out.VirtualIP));
  EMB_CHECK(o.String("member_token", out.MemberToken));
  EMB_CHECK(ReadChild(o, "relay", out.Relay));
  EMB_CHECK(ReadChildren(o, "roster", out.Roster));
  return {};
}

Result<void> FromObject(const json::Object& o, DirectoryResponse& out) {
  EMB_CHECK(ReadChild(o, "relay", out.Relay));
  EMB_CHECK(ReadChildren(o, "members", out.Members));
  return {};
}

Result<void> FromObject(const json::Object& o, AnnounceRequest& out) {
  EMB_CHECK(o.String("peer_id", out.PeerID));
  EMB_CHECK(o.Strings("addrs", out.Addrs));
  EMB_CHECK(o.Bool("is_exit", out.IsExit));
  EMB_CHECK(o.Bool("is_relay", out.IsRelay));
  EMB_CHECK(o.String("label", out.Label));
  EMB_CHECK(o.Strings("subnets", out.Subnets));
  return {};
}

Result<void> FromObject(const json::Object& o, ExitHealth& out) {
  EMB_CHECK(o.String("peer_id", out.PeerID));
  EMB_CHECK(o.String("virtual_ip", out.VirtualIP));
  EMB_CHECK(o.String("label", out.Label));
  EMB_CHECK(o.Bool("healthy", out.Healthy));
  EMB_CHECK(o.Int("latency_ms", out.LatencyMs));
  return {};
}

Result<void> FromObject(const json::Object& o, Metrics& out) {
  EMB_CHECK(o.Int("consumer_bytes_up", out.ConsumerBytesUp));
  EMB_CHECK(o.Int("consumer_bytes_down", out.ConsumerBytesDown));
  EMB_CHECK(o.Int("consumer_active", out.ConsumerActive));
  EMB_CHECK(o.Int("consumer_total", out.ConsumerTotal));
  EMB_CHECK(o.Int("exit_bytes_up", out.ExitBytesUp));
  EMB_CHECK(o.Int("exit_bytes_down", out.ExitBytesDown));
  EMB_CHECK(o.Int("exit_active", out.ExitActive));
  EMB_CHECK(o.Int("exit_total", out.ExitTotal));
  return {};
}

Result<void> FromObject(const json::Object& o, Status& out) {
  EMB_CHECK(o.Bool("joined", out.Joined));
  EMB_CHECK(o.String("network_id", out.NetworkID));
  EMB_CHECK(o.String("virtual_ip", out.VirtualIP));
  EMB_CHECK(o.Bool("connected", out.Connected));
  EMB_CHECK(o.String("current_exit", out.CurrentExit));
  EMB_CHECK(o.Bool("providing", out.Providing));
  EMB_CHECK(o.Bool("proxy_applied", out.ProxyApplied));
  EMB_CHECK(o.String("socks_addr", out.SocksAddr));
  EMB_CHECK(o.String("route", out.Route));
  EMB_CHECK(o.Int("hops", out.Hops));
  EMB_CHECK(o.Bool("auto", out.Auto));
  return {};
}

Result<void> FromObject(const json::Object& o, Usage& out) {
  EMB_CHECK(o.Int("member_rate", out.MemberRate));
  std::optional<std::vector<json::Object>> members, history;
  EMB_CHECK(o.Children("members", members));
  EMB_CHECK(o.Children("history", history));
  out.Members.clear();
  out.History.clear();
  if (members) for (const auto& m : *members) {
    MemberUsage u;
    EMB_CHECK(m.String("peer_id", u.PeerID));
    EMB_CHECK(m.String("virtual_ip", u.VirtualIP));
    EMB_CHECK(m.String("label", u.Label));
    EMB_CHECK(m.Int("bytes_up", u.BytesUp));
    EMB_CHECK(m.Int("bytes_down", u.BytesDown));
    EMB_CHECK(m.Int("today_up", u.TodayUp));
    EMB_CHECK(m.Int("today_down", u.TodayDown));
    EMB_CHECK(m.Int("active", u.Active));
    EMB_CHECK(m.Int("total", u.Total));
    EMB_CHECK(m.Int("last_seen", u.LastSeen));
    out.Members.push_back(std::move(u));
  }
  if (history) for (const auto& h : *history) {
    UsageMinute u;
    EMB_CHECK(h.Int("minute", u.Minute));
    EMB_CHECK(h.Int("bytes_up", u.BytesUp));
    EMB_CHECK(h.Int("bytes_down", u.BytesDown));
    out.History.push_back(u);
  }
  return {};
}

Result<AddrInfo> ParseAddrInfo(std::string_view text, ReadMode mode) { return ParseRecord<AddrInfo>(text, mode); }
Result<MemberInfo> ParseMemberInfo(std::string_view text, ReadMode mode) {
  return ParseRecord<MemberInfo>(text, mode);
}
Result<JoinRequest> ParseJoinRequest(std::string_view text, ReadMode mode) {
  return ParseRecord<JoinRequest>(text, mode);
}
Result<JoinResponse> ParseJoinResponse(std::string_view text, ReadMode mode) {
  return ParseRecord<JoinResponse>(text, mode);
}
Result<DirectoryResponse> ParseDirectoryResponse(std::string_view text, ReadMode mode) {
  return ParseRecord<DirectoryResponse>(text, mode);
}
Result<AnnounceRequest> ParseAnnounceRequest(std::string_view text, ReadMode mode) {
  return ParseRecord<AnnounceRequest>(text, mode);
}
Result<ExitHealth> ParseExitHealth(std::string_view text, ReadMode mode) {
  return ParseRecord<ExitHealth>(text, mode);
}
Result<Metrics> ParseMetrics(std::string_view text, ReadMode mode) { return ParseRecord<Metrics>(text, mode); }
Result<Status> ParseStatus(std::string_view text, ReadMode mode) { return ParseRecord<Status>(text, mode); }
Result<Usage> ParseUsage(std::string_view text, ReadMode mode) { return ParseRecord<Usage>(text, mode); }

}  // namespace emberlane::api
