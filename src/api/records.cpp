/*
 * Converts the API records to compact JSON text and back. On the way out, each ToJSON overload
 * chains ObjectWriter calls, and records nested in others are encoded first and spliced in as
 * ready-made JSON. On the way in, a Parse function goes through ParseRecord, which parses the text
 * and picks the FromObject overload for the record type; nested records come back through
 * ReadChild and ReadChildren. Nothing ties the two directions together except the key strings, so
 * a key changed in a ToJSON must change in the matching FromObject too.
 */
#include "api/records.h"

#include "api/json.h"

namespace emberlane::api {
namespace {

// A list of records: null when absent, else an array of their objects.
template <class T>
std::string ListJSON(const List<T>& list) {
  // Tests whether the list is present, not whether it has elements: a present but empty list skips
  // this line and comes out as "[]".
  if (!list) return "null";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(ToJSON((*list)[i]));
  }
  out.push_back(']');
  return out;
}

// Reads a nested record straight into out. When the key is missing or null, child stays unset and
// out keeps what it had; when a field of the child fails, the fields read before it stay changed.
Result<void> ReadChild(const json::Object& obj, std::string_view key, AddrInfo& out) {
  std::optional<json::Object> child;
  EMB_CHECK(obj.Child(key, child));
  if (child) EMB_CHECK(FromObject(*child, out));
  return {};
}

// Keeps the difference between absent and empty: a missing or null key returns early with out
// unchanged, while "[]" gives zero children and so a present, empty list.
Result<void> ReadChildren(const json::Object& obj, std::string_view key, List<MemberInfo>& out) {
  std::optional<std::vector<json::Object>> children;
  EMB_CHECK(obj.Children(key, children));
  if (!children) return {};
  // The elements are filled in a local list that starts from default values, and out is replaced
  // only once every element has been read. One bad element thus leaves the old list in place.
  std::vector<MemberInfo> list(children->size());
  for (size_t i = 0; i < children->size(); ++i) EMB_CHECK(FromObject((*children)[i], list[i]));
  out = std::move(list);
  return {};
}

// Common body of the Parse functions. The record starts from its default values, which is what
// makes missing keys read as zero; the text "null" parses to an empty object and so yields the
// plain default record. On an error the half-filled record is dropped and only the error gets out.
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
  // Keys appear in the order of the calls, so reordering a chain changes the output text. An
  // absent addrs list is still written, as null.
  return json::ObjectWriter().String("peer_id", v.peer_id).Strings("addrs", v.addrs).Finish();
}

// The two lists are treated differently: addrs is written in every case, as null or an array, but
// subnets vanishes both when absent and when empty. A present, empty subnets list therefore reads
// back as absent, and the two records no longer compare equal.
std::string ToJSON(const MemberInfo& v) {
  return json::ObjectWriter()
      .String("peer_id", v.peer_id)
      .String("virtual_ip", v.virtual_ip)
      .Strings("addrs", v.addrs)
      .Bool("is_exit", v.is_exit)
      .Bool("is_relay", v.is_relay)
      .String("label", v.label)
      .StringsIfNotEmpty("subnets", v.subnets)
      .IntIfNotZero("last_seen", v.last_seen)
      .Finish();
}

namespace {

// Writes the length of field as a varint, seven bits per byte with the lowest bits first, and then
// the bytes themselves. A length of 300 gives 0xac 0x02: the low seven bits are 0x2c, plus 0x80 as
// the continuation mark, and 300 >> 7 leaves 2. An empty field still writes one zero byte.
void AppendWithLength(std::string& out, std::string_view field) {
  for (uint64_t n = field.size(); ; n >>= 7) {
    // What is left fits in seven bits, so this byte goes out with its high bit clear, which marks
    // the end of the length.
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  out.append(field);
}

}  // namespace

// The length prefixes fix where each part ends: "ab" with "c" and "a" with "bc" would join to the
// same text, but here they give different bytes. Signer and verifier must build identical bytes,
// so the URL is taken as it is, and even an added trailing slash yields another message. The
// domain text is 22 bytes long, so each message starts with 0x16.
std::string JoinProofMessage(std::string_view coordinator_url, std::string_view invite_token) {
  std::string out;
  AppendWithLength(out, kJoinProofDomain);
  AppendWithLength(out, coordinator_url);
  AppendWithLength(out, invite_token);
  return out;
}

// The key for pub_key is "pubkey", without the underscore. An empty proof leaves its key out,
// whereas an absent listen_addrs is written as null.
std::string ToJSON(const JoinRequest& v) {
  return json::ObjectWriter()
      .String("invite_token", v.invite_token)
      .String("peer_id", v.peer_id)
      .String("pubkey", v.pub_key)
      .Strings("listen_addrs", v.listen_addrs)
      .StringIfNotEmpty("proof", v.proof)
      .Finish();
}

// The relay and the roster are already JSON when they reach the writer, hence Raw; String would
// quote and escape them into a text value.
std::string ToJSON(const JoinResponse& v) {
  return json::ObjectWriter()
      .String("network_id", v.network_id)
      .String("virtual_ip", v.virtual_ip)
      .String("member_token", v.member_token)
      .Raw("relay", ToJSON(v.relay))
      .Raw("roster", ListJSON(v.roster))
      .Finish();
}

std::string ToJSON(const DirectoryResponse& v) {
  return json::ObjectWriter().Raw("relay", ToJSON(v.relay)).Raw("members", ListJSON(v.members)).Finish();
}

// False flags are written out, so an announcement states explicitly that a node is not an exit or
// a relay. Only subnets can be missing from the output.
std::string ToJSON(const AnnounceRequest& v) {
  return json::ObjectWriter()
      .String("peer_id", v.peer_id)
      .Strings("addrs", v.addrs)
      .Bool("is_exit", v.is_exit)
      .Bool("is_relay", v.is_relay)
      .String("label", v.label)
      .StringsIfNotEmpty("subnets", v.subnets)
      .Finish();
}

// A latency of 0 is written like any other number, so all five keys are present whatever their
// values.
std::string ToJSON(const ExitHealth& v) {
  return json::ObjectWriter()
      .String("peer_id", v.peer_id)
      .String("virtual_ip", v.virtual_ip)
      .String("label", v.label)
      .Bool("healthy", v.healthy)
      .Int("latency_ms", v.latency_ms)
      .Finish();
}

// Counters at zero are written too, so the object has the same eight keys every time.
std::string ToJSON(const Metrics& v) {
  return json::ObjectWriter()
      .Int("consumer_bytes_up", v.consumer_bytes_up)
      .Int("consumer_bytes_down", v.consumer_bytes_down)
      .Int("consumer_active", v.consumer_active)
      .Int("consumer_total", v.consumer_total)
      .Int("exit_bytes_up", v.exit_bytes_up)
      .Int("exit_bytes_down", v.exit_bytes_down)
      .Int("exit_active", v.exit_active)
      .Int("exit_total", v.exit_total)
      .Finish();
}

// The rows are built in place because MemberUsage and UsageMinute have no ToJSON of their own.
// Both lists are plain vectors, so an empty one is written as "[]" and never as null.
std::string ToJSON(const Usage& v) {
  std::string members = "[";
  for (const auto& m : v.members) {
    // The string holds just "[" until the first row is added, so a size above 1 means a row is
    // already there and a comma must come first.
    if (members.size() > 1) members.push_back(',');
    members += json::ObjectWriter()
                   .String("peer_id", m.peer_id)
                   .String("virtual_ip", m.virtual_ip)
                   .String("label", m.label)
                   .Int("bytes_up", m.bytes_up)
                   .Int("bytes_down", m.bytes_down)
                   .Int("today_up", m.today_up)
                   .Int("today_down", m.today_down)
                   .Int("active", m.active)
                   .Int("total", m.total)
                   .Int("last_seen", m.last_seen)
                   .Finish();
  }
  members.push_back(']');
  std::string history = "[";
  for (const auto& h : v.history) {
    if (history.size() > 1) history.push_back(',');
    history += json::ObjectWriter()
                   .Int("minute", h.minute)
                   .Int("bytes_up", h.bytes_up)
                   .Int("bytes_down", h.bytes_down)
                   .Finish();
  }
  history.push_back(']');
  return json::ObjectWriter()
      .Int("member_rate", v.member_rate)
      .Raw("members", members)
      .Raw("history", history)
      .Finish();
}

// The four flags joined, connected, providing and proxy_applied are written in every case; the
// other keys depend on their values. A default Status gives
// {"joined":false,"connected":false,"providing":false,"proxy_applied":false}. The field auto_exit
// goes by the key "auto", which could not be a C++ field name.
std::string ToJSON(const Status& v) {
  return json::ObjectWriter()
      .Bool("joined", v.joined)
      .StringIfNotEmpty("network_id", v.network_id)
      .StringIfNotEmpty("virtual_ip", v.virtual_ip)
      .Bool("connected", v.connected)
      .StringIfNotEmpty("current_exit", v.current_exit)
      .Bool("providing", v.providing)
      .Bool("proxy_applied", v.proxy_applied)
      .StringIfNotEmpty("socks_addr", v.socks_addr)
      .StringIfNotEmpty("route", v.route)
      .IntIfNotZero("hops", v.hops)
      .BoolIfTrue("auto", v.auto_exit)
      .Finish();
}

// Unlike ListJSON this takes a plain vector, so no entries gives "[]", not null.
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
  // Fields are read in turn up to the first one that fails; those read before it keep their new
  // values, so after an error out may be a mix of old and new.
  EMB_CHECK(o.String("peer_id", out.peer_id));
  EMB_CHECK(o.Strings("addrs", out.addrs));
  return {};
}

// A missing key leaves its field alone, so the caller should pass a fresh record unless it wants
// the object merged over existing values. ReadChildren and ParseRecord both pass fresh ones.
Result<void> FromObject(const json::Object& o, MemberInfo& out) {
  EMB_CHECK(o.String("peer_id", out.peer_id));
  EMB_CHECK(o.String("virtual_ip", out.virtual_ip));
  EMB_CHECK(o.Strings("addrs", out.addrs));
  EMB_CHECK(o.Bool("is_exit", out.is_exit));
  EMB_CHECK(o.Bool("is_relay", out.is_relay));
  EMB_CHECK(o.String("label", out.label));
  EMB_CHECK(o.Strings("subnets", out.subnets));
  EMB_CHECK(o.Int("last_seen", out.last_seen));
  return {};
}

// Checks JSON types and not contents: a missing proof or invite_token reads as an empty string
// without an error.
Result<void> FromObject(const json::Object& o, JoinRequest& out) {
  EMB_CHECK(o.String("invite_token", out.invite_token));
  EMB_CHECK(o.String("peer_id", out.peer_id));
  EMB_CHECK(o.String("pubkey", out.pub_key));
  EMB_CHECK(o.Strings("listen_addrs", out.listen_addrs));
  EMB_CHECK(o.String("proof", out.proof));
  return {};
}

// Without a "relay" key the relay keeps its empty peer_id and absent addrs, which is not an error;
// without "roster" the list stays absent.
Result<void> FromObject(const json::Object& o, JoinResponse& out) {
  EMB_CHECK(o.String("network_id", out.network_id));
  EMB_CHECK(o.String("virtual_ip", out.virtual_ip));
  EMB_CHECK(o.String("member_token", out.member_token));
  EMB_CHECK(ReadChild(o, "relay", out.relay));
  EMB_CHECK(ReadChildren(o, "roster", out.roster));
  return {};
}

Result<void> FromObject(const json::Object& o, DirectoryResponse& out) {
  EMB_CHECK(ReadChild(o, "relay", out.relay));
  EMB_CHECK(ReadChildren(o, "members", out.members));
  return {};
}

Result<void> FromObject(const json::Object& o, AnnounceRequest& out) {
  EMB_CHECK(o.String("peer_id", out.peer_id));
  EMB_CHECK(o.Strings("addrs", out.addrs));
  EMB_CHECK(o.Bool("is_exit", out.is_exit));
  EMB_CHECK(o.Bool("is_relay", out.is_relay));
  EMB_CHECK(o.String("label", out.label));
  EMB_CHECK(o.Strings("subnets", out.subnets));
  return {};
}

Result<void> FromObject(const json::Object& o, ExitHealth& out) {
  EMB_CHECK(o.String("peer_id", out.peer_id));
  EMB_CHECK(o.String("virtual_ip", out.virtual_ip));
  EMB_CHECK(o.String("label", out.label));
  EMB_CHECK(o.Bool("healthy", out.healthy));
  EMB_CHECK(o.Int("latency_ms", out.latency_ms));
  return {};
}

Result<void> FromObject(const json::Object& o, Metrics& out) {
  EMB_CHECK(o.Int("consumer_bytes_up", out.consumer_bytes_up));
  EMB_CHECK(o.Int("consumer_bytes_down", out.consumer_bytes_down));
  EMB_CHECK(o.Int("consumer_active", out.consumer_active));
  EMB_CHECK(o.Int("consumer_total", out.consumer_total));
  EMB_CHECK(o.Int("exit_bytes_up", out.exit_bytes_up));
  EMB_CHECK(o.Int("exit_bytes_down", out.exit_bytes_down));
  EMB_CHECK(o.Int("exit_active", out.exit_active));
  EMB_CHECK(o.Int("exit_total", out.exit_total));
  return {};
}

// Keys that ToJSON leaves out at their empty, zero or false value are simply missing here, and a
// fresh Status already holds those values, so a written Status reads back equal.
Result<void> FromObject(const json::Object& o, Status& out) {
  EMB_CHECK(o.Bool("joined", out.joined));
  EMB_CHECK(o.String("network_id", out.network_id));
  EMB_CHECK(o.String("virtual_ip", out.virtual_ip));
  EMB_CHECK(o.Bool("connected", out.connected));
  EMB_CHECK(o.String("current_exit", out.current_exit));
  EMB_CHECK(o.Bool("providing", out.providing));
  EMB_CHECK(o.Bool("proxy_applied", out.proxy_applied));
  EMB_CHECK(o.String("socks_addr", out.socks_addr));
  EMB_CHECK(o.String("route", out.route));
  EMB_CHECK(o.Int("hops", out.hops));
  EMB_CHECK(o.Bool("auto", out.auto_exit));
  return {};
}

// Differs from the other readers in how it treats lists: both are replaced even when their key is
// missing or null, while member_rate keeps its old value in that case.
Result<void> FromObject(const json::Object& o, Usage& out) {
  EMB_CHECK(o.Int("member_rate", out.member_rate));
  std::optional<std::vector<json::Object>> members, history;
  EMB_CHECK(o.Children("members", members));
  EMB_CHECK(o.Children("history", history));
  // Clearing waits until both keys have proved to be arrays of objects, so a wrong type there
  // leaves the old lists whole. A bad field inside a row is found later, when the lists already
  // hold the rows before it.
  out.members.clear();
  out.history.clear();
  if (members) for (const auto& m : *members) {
    // A new row for each element, so that a key missing in one row reads as zero or empty instead
    // of repeating the row before.
    MemberUsage u;
    EMB_CHECK(m.String("peer_id", u.peer_id));
    EMB_CHECK(m.String("virtual_ip", u.virtual_ip));
    EMB_CHECK(m.String("label", u.label));
    EMB_CHECK(m.Int("bytes_up", u.bytes_up));
    EMB_CHECK(m.Int("bytes_down", u.bytes_down));
    EMB_CHECK(m.Int("today_up", u.today_up));
    EMB_CHECK(m.Int("today_down", u.today_down));
    EMB_CHECK(m.Int("active", u.active));
    EMB_CHECK(m.Int("total", u.total));
    EMB_CHECK(m.Int("last_seen", u.last_seen));
    out.members.push_back(std::move(u));
  }
  if (history) for (const auto& h : *history) {
    UsageMinute u;
    EMB_CHECK(h.Int("minute", u.minute));
    EMB_CHECK(h.Int("bytes_up", u.bytes_up));
    EMB_CHECK(h.Int("bytes_down", u.bytes_down));
    out.history.push_back(u);
  }
  return {};
}

// These plain functions are the public face of ParseRecord, which stays private to this source
// file; a new record type needs its own FromObject overload and one more function here.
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
