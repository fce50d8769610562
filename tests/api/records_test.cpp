/*
 * Fixes the JSON text of the records exchanged with the coordinator and stored in files, and the
 * rules for reading them back. A shared helper writes a record, compares the exact text and parses
 * it again in both read modes. Further tests cover what is left out when empty, which shapes are
 * tolerated, the error text for wrong types, cut-off input and trailing data. The last test fixes
 * the byte layout of the message signed when joining.
 */
#include "api/records.h"

#include <functional>

#include <gtest/gtest.h>

#include "api/json.h"

namespace emberlane::api {
namespace {

// Sets each field to something other than its default, so that one lost or swapped on the way
// shows up in the comparison. The label has angle brackets to bring the writer's escaping into
// play. The values are positional and must follow the order of the struct's fields.
MemberInfo FullMember() {
  return {"12D3KooWMember", "100.64.0.7", std::vector<std::string>{"/ip4/1.2.3.4/tcp/4001"}, true, true, "Ann <home>",
          std::vector<std::string>{"192.168.1.0/24"}, 1700000000};
}

// Writes v, checks the exact text, then reads it back (as a response body
// and, indented, as a stored file) and expects the same record.
template <class T, class ParseFn>
void CheckRecord(const T& v, const std::string& want, ParseFn parse) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the records after it
  // are still checked.
  std::string got = ToJSON(v);
  EXPECT_EQ(got, want);
  // The read mode is spelled out because a default argument is lost when a function is passed as a
  // pointer.
  auto back = parse(got, ReadMode::kFirstValue);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v) << got;
  auto stored = parse(json::Indent(got, "", "  "), ReadMode::kWhole);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, v) << got;
}

TEST(Records, WriteExactTextAndReadBack) {
  CheckRecord(AddrInfo{"12D3KooWRelay", std::vector<std::string>{"/ip4/5.6.7.8/tcp/4001", "/dns4/r.example/tcp/1"}},
              R"({"peer_id":"12D3KooWRelay","addrs":["/ip4/5.6.7.8/tcp/4001","/dns4/r.example/tcp/1"]})",
              ParseAddrInfo);
  // Here the address list is absent and becomes null; the next record has a present but empty
  // list, which becomes []. Both must come back as they were, since the comparison tells them
  // apart.
  CheckRecord(AddrInfo{}, R"({"peer_id":"","addrs":null})", ParseAddrInfo);
  CheckRecord(AddrInfo{"p", std::vector<std::string>{}}, R"({"peer_id":"p","addrs":[]})", ParseAddrInfo);

  CheckRecord(FullMember(),
              R"({"peer_id":"12D3KooWMember","virtual_ip":"100.64.0.7","addrs":["/ip4/1.2.3.4/tcp/4001"],)"
              R"("is_exit":true,"is_relay":true,"label":"Ann \u003chome\u003e","subnets":["192.168.1.0/24"],)"
              R"("last_seen":1700000000})",
              ParseMemberInfo);
  // Absent subnets and a last_seen of 0 vanish from the text, whereas absent addrs stay visible as
  // null and false flags are written out.
  CheckRecord(MemberInfo{"p", "100.64.0.2", std::nullopt, false, false, "", std::nullopt, 0},
              R"({"peer_id":"p","virtual_ip":"100.64.0.2","addrs":null,"is_exit":false,"is_relay":false,"label":""})",
              ParseMemberInfo);
  // Only zero counts as unset for last_seen, so a negative time is still written.
  CheckRecord(MemberInfo{"p", "", {}, false, false, "", std::nullopt, -5},
              R"({"peer_id":"p","virtual_ip":"","addrs":null,"is_exit":false,"is_relay":false,"label":"","last_seen":-5})",
              ParseMemberInfo);

  // An empty proof is left out of the request altogether; the next record shows it in last place
  // once it is set.
  CheckRecord(JoinRequest{"inv&1", "12D3KooWMe", "CAESIA==", std::nullopt, ""},
              R"({"invite_token":"inv\u00261","peer_id":"12D3KooWMe","pubkey":"CAESIA==","listen_addrs":null})",
              ParseJoinRequest);
  CheckRecord(JoinRequest{"inv", "12D3KooWMe", "CAESIA==", std::nullopt, "c2ln"},
              R"({"invite_token":"inv","peer_id":"12D3KooWMe","pubkey":"CAESIA==","listen_addrs":null,"proof":"c2ln"})",
              ParseJoinRequest);

  // The roster embeds members in the same form they have on their own, so ToJSON builds that part
  // of the expected text. The default member beside the full one shows that list entries follow
  // the same omission rules.
  CheckRecord(JoinResponse{"net1", "100.64.0.9", "tok", AddrInfo{"r", std::vector<std::string>{"/ip4/9.9.9.9/tcp/1"}},
                           std::vector<MemberInfo>{FullMember(), MemberInfo{}}},
              R"({"network_id":"net1","virtual_ip":"100.64.0.9","member_token":"tok",)"
              R"("relay":{"peer_id":"r","addrs":["/ip4/9.9.9.9/tcp/1"]},"roster":[)" +
                  ToJSON(FullMember()) +
                  R"(,{"peer_id":"","virtual_ip":"","addrs":null,"is_exit":false,"is_relay":false,"label":""}]})",
              ParseJoinResponse);
  CheckRecord(JoinResponse{},
              R"({"network_id":"","virtual_ip":"","member_token":"","relay":{"peer_id":"","addrs":null},"roster":null})",
              ParseJoinResponse);

  CheckRecord(DirectoryResponse{AddrInfo{}, std::vector<MemberInfo>{}},
              R"({"relay":{"peer_id":"","addrs":null},"members":[]})", ParseDirectoryResponse);
  CheckRecord(DirectoryResponse{AddrInfo{"r", std::nullopt}, std::vector<MemberInfo>{FullMember()}},
              R"({"relay":{"peer_id":"r","addrs":null},"members":[)" + ToJSON(FullMember()) + "]}",
              ParseDirectoryResponse);

  // The empty peer_id is still written; among the fields of an announcement it is the absent
  // subnets that disappear.
  CheckRecord(AnnounceRequest{"", std::vector<std::string>{"/ip4/1.2.3.4/tcp/1"}, true, false, "", std::nullopt},
              R"({"peer_id":"","addrs":["/ip4/1.2.3.4/tcp/1"],"is_exit":true,"is_relay":false,"label":""})",
              ParseAnnounceRequest);
  CheckRecord(AnnounceRequest{"", std::vector<std::string>{}, false, true, "", std::vector<std::string>{"10.0.0.0/8"}},
              R"({"peer_id":"","addrs":[],"is_exit":false,"is_relay":true,"label":"","subnets":["10.0.0.0/8"]})",
              ParseAnnounceRequest);

  // Unlike last_seen, the latency is written whatever its value: -1 here for an unhealthy exit,
  // and 0 in the next record.
  CheckRecord(ExitHealth{"e", "100.64.0.3", "exit", false, -1},
              R"({"peer_id":"e","virtual_ip":"100.64.0.3","label":"exit","healthy":false,"latency_ms":-1})",
              ParseExitHealth);
  CheckRecord(ExitHealth{"e", "", "", true, 0}, R"({"peer_id":"e","virtual_ip":"","label":"","healthy":true,"latency_ms":0})",
              ParseExitHealth);

  // The counters all differ, so two swapped fields cannot cancel out, and the largest int64 must
  // survive without a detour through floating point, which would round it.
  CheckRecord(Metrics{1, 2, 3, 4, 5, 6, 7, INT64_MAX},
              R"({"consumer_bytes_up":1,"consumer_bytes_down":2,"consumer_active":3,"consumer_total":4,)"
              R"("exit_bytes_up":5,"exit_bytes_down":6,"exit_active":7,"exit_total":9223372036854775807})",
              ParseMetrics);

  // Four flags are written even when false. The network, address, exit, route, hops and auto
  // fields appear only when set, as the next record shows.
  CheckRecord(Status{}, R"({"joined":false,"connected":false,"providing":false,"proxy_applied":false})", ParseStatus);
  // The raw string with the route needs its own delimiter: the text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  CheckRecord(Status{true, "net1", "100.64.0.9", true, "12D3KooWExit", true, true, "127.0.0.1:1080",
                     "multi-hop (3 hops)", 3, true},
              R"({"joined":true,"network_id":"net1","virtual_ip":"100.64.0.9","connected":true,)"
              R"("current_exit":"12D3KooWExit","providing":true,"proxy_applied":true,"socks_addr":"127.0.0.1:1080",)"
              R"x("route":"multi-hop (3 hops)","hops":3,"auto":true})x",
              ParseStatus);
}

TEST(Records, OmittedWhenEmpty) {
  // An empty but present subnet list is omitted just like an absent one.
  MemberInfo m = FullMember();
  m.subnets = std::vector<std::string>{};
  m.last_seen = 0;
  std::string got = ToJSON(m);
  EXPECT_EQ(got.find("subnets"), std::string::npos) << got;
  EXPECT_EQ(got.find("last_seen"), std::string::npos) << got;

  AnnounceRequest a;
  a.subnets = std::vector<std::string>{};
  EXPECT_EQ(ToJSON(a), R"({"peer_id":"","addrs":null,"is_exit":false,"is_relay":false,"label":""})");
}

TEST(Records, ExitHealthList) {
  // An empty list gives [], not null, so a reader gets a list in either case.
  EXPECT_EQ(ToJSON(std::vector<ExitHealth>{}), "[]");
  EXPECT_EQ(ToJSON(std::vector<ExitHealth>{{"a", "", "", true, 12}, {"b", "", "", false, -1}}),
            R"([{"peer_id":"a","virtual_ip":"","label":"","healthy":true,"latency_ms":12},)"
            R"({"peer_id":"b","virtual_ip":"","label":"","healthy":false,"latency_ms":-1}])");
}

TEST(Records, ReadingIsLenientAboutShape) {
  // Unknown keys, nulls and missing keys leave zero values; lists keep the
  // difference between null, [] and null elements.
  auto m = ParseMemberInfo(
      R"({"PEER_ID":"p","extra":{"deep":[1,2,{"x":null}]},"addrs":["a",null],"subnets":[],)"
      R"("is_exit":null,"label":null,"last_seen":-0,"Last_Seen_":5})");
  ASSERT_TRUE(m) << m.error().message();
  // A null inside a list of strings becomes an empty string and keeps its place. Subnets given as
  // [] come back as a present, empty list, although the writer would leave them out. "-0" reads as
  // 0, and "Last_Seen_" has one underscore too many to match last_seen.
  EXPECT_EQ(*m, (MemberInfo{"p", "", std::vector<std::string>{"a", ""}, false, false, "", std::vector<std::string>{}, 0}));

  MemberInfo x;
  x.peer_id = "x";
  auto d = ParseDirectoryResponse(R"({"Members":[null,{"peer_id":"x"}],"relay":null})");
  ASSERT_TRUE(d) << d.error().message();
  // Null follows the same pattern for objects: as a list element it becomes a default member, and
  // as the relay it leaves a default address record.
  EXPECT_EQ(*d, (DirectoryResponse{AddrInfo{}, std::vector<MemberInfo>{MemberInfo{}, x}}));

  auto s = ParseStatus("null");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Status{});

  // Both ends of the int64 range are still accepted; one step further in either direction is
  // refused in the test of wrong types.
  auto limits = ParseMetrics(R"({"consumer_bytes_up":9223372036854775807,"consumer_bytes_down":-9223372036854775808})");
  ASSERT_TRUE(limits) << limits.error().message();
  EXPECT_EQ(limits->consumer_bytes_up, INT64_MAX);
  EXPECT_EQ(limits->consumer_bytes_down, INT64_MIN);
}

TEST(Records, WrongTypeFailsTheWholeRead) {
  using Parse = std::function<Result<void>(std::string_view)>;
  // The parsers return different record types. This wrapper drops the record and keeps the error,
  // so that all of them fit one function type and one table.
  auto as = [](auto fn) -> Parse {
    return [fn](std::string_view t) -> Result<void> {
      auto r = fn(t, ReadMode::kFirstValue);
      if (!r) return tl::unexpected(r.error());
      return {};
    };
  };
  // The table rows hold references to these wrappers, so they must be named variables that outlive
  // it.
  Parse member = as(ParseMemberInfo), join = as(ParseJoinResponse), dir = as(ParseDirectoryResponse),
        status = as(ParseStatus);
  // An error names the field as the record spells it, not as the input did: "Virtual_IP" is
  // reported as virtual_ip. Nested fields get a dotted path without a list index, as in
  // members.is_relay. A wrong list element is reported under the list's name with the element's
  // type. Integers must be written as plain digits, so 1.0 and 1e3 fail although their values are
  // whole.
  struct Case {
    Parse& parse;
    std::string text;
    std::string want;
  } cases[] = {
      {member, R"({"is_exit":"true"})", "json: cannot unmarshal string into field is_exit of type bool"},
      {member, R"({"is_exit":1})", "json: cannot unmarshal number into field is_exit of type bool"},
      {member, R"({"peer_id":5})", "json: cannot unmarshal number into field peer_id of type string"},
      {member, R"({"label":false})", "json: cannot unmarshal bool into field label of type string"},
      {member, R"({"Virtual_IP":[]})", "json: cannot unmarshal array into field virtual_ip of type string"},
      {member, R"({"last_seen":"5"})", "json: cannot unmarshal string into field last_seen of type int64"},
      {member, R"({"last_seen":1.5})", "json: cannot unmarshal number into field last_seen of type int64"},
      {member, R"({"last_seen":1.0})", "json: cannot unmarshal number into field last_seen of type int64"},
      {member, R"({"last_seen":1e3})", "json: cannot unmarshal number into field last_seen of type int64"},
      {member, R"({"last_seen":9223372036854775808})",
       "json: cannot unmarshal number into field last_seen of type int64"},
      {member, R"({"last_seen":-9223372036854775809})",
       "json: cannot unmarshal number into field last_seen of type int64"},
      {member, R"({"last_seen":123456789012345678901234567890})",
       "json: cannot unmarshal number into field last_seen of type int64"},
      {member, R"({"addrs":"/ip4/1.2.3.4"})", "json: cannot unmarshal string into field addrs of type list of strings"},
      {member, R"({"subnets":{}})", "json: cannot unmarshal object into field subnets of type list of strings"},
      {member, R"({"addrs":["a",1]})", "json: cannot unmarshal number into field addrs of type string"},
      {member, R"({"peer_id":"ok","addrs":[["a"]]})", "json: cannot unmarshal array into field addrs of type string"},
      {join, R"({"relay":[]})", "json: cannot unmarshal array into field relay of type object"},
      {join, R"({"relay":"r"})", "json: cannot unmarshal string into field relay of type object"},
      {join, R"({"relay":{"addrs":[true]}})", "json: cannot unmarshal bool into field relay.addrs of type string"},
      {join, R"({"roster":{}})", "json: cannot unmarshal object into field roster of type list of objects"},
      {dir, R"({"members":[1]})", "json: cannot unmarshal number into field members of type object"},
      {dir, R"({"members":[{},{"is_relay":"no"}]})",
       "json: cannot unmarshal string into field members.is_relay of type bool"},
      {status, R"({"hops":"2"})", "json: cannot unmarshal string into field hops of type int64"},
      {status, R"({"auto":"false"})", "json: cannot unmarshal string into field auto of type bool"},
      {status, R"([{"joined":true}])", "json: cannot unmarshal array into value of type object"},
      {status, R"(true)", "json: cannot unmarshal bool into value of type object"},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

TEST(Records, EveryTruncationOfAValidRecordFails) {
  // The token ends in U+2028, which is written as a six-character escape, so some of the cuts
  // below fall in the middle of an escape.
  JoinResponse v{"net1", "100.64.0.9", "tok\u2028", AddrInfo{"r", std::vector<std::string>{"/ip4/9.9.9.9/tcp/1"}},
                 std::vector<MemberInfo>{FullMember()}};
  std::string full = ToJSON(v);
  for (std::string text : {full, json::Indent(full, "", "  ")}) {
    // Stops one byte short of the full text. The closing brace of the outer object is the last
    // byte, so no shorter piece can be complete, and even the lenient mode must refuse it.
    for (size_t n = 0; n < text.size(); ++n) {
      // The view ends at n, but the rest of the record lies right behind it in memory. A parser
      // that relied on a terminator instead of the length could read on and wrongly succeed.
      std::string_view cut(text.data(), n);
      EXPECT_FALSE(ParseJoinResponse(cut, ReadMode::kFirstValue)) << n;
      EXPECT_FALSE(ParseJoinResponse(cut, ReadMode::kWhole)) << n;
    }
    // The uncut text must parse, or the refusals above would prove nothing.
    EXPECT_TRUE(ParseJoinResponse(text, ReadMode::kWhole));
  }
}

TEST(Records, ReadModeDecidesAboutTrailingData) {
  const std::string body = R"({"joined":true,"connected":true,"providing":false,"proxy_applied":false})";
  // A line break is the one tail that both modes take. The second object must not change the
  // result either: joined stays true from the first value.
  for (const std::string& tail : {std::string("\n"), std::string("\n{\"joined\":false}"), std::string("garbage")}) {
    auto first = ParseStatus(body + tail, ReadMode::kFirstValue);
    ASSERT_TRUE(first) << tail;
    EXPECT_TRUE(first->joined);
    EXPECT_EQ(ParseStatus(body + tail, ReadMode::kWhole).has_value(), tail == "\n") << tail;
  }
}

// The signed bytes of a join proof are what other clients must reproduce:
// each part behind its length, so that no two (URL, token) pairs share them.
TEST(JoinProof, MessageIsTheDomainURLAndTokenEachBehindItsLength) {
  using namespace std::string_literals;
  // The prefixes are the lengths in bytes: 0x16 is 22 for the domain text, 0x0a is 10 for the URL
  // and 3 is for the token. The first one is a separate literal because "\x16e" would be read as
  // one longer hex escape.
  EXPECT_EQ(JoinProofMessage("http://c:1", "tok"),
            "\x16"s + "emberlane-join-proof/1" + "\x0a" + "http://c:1" + "\x03" + "tok");
  EXPECT_NE(JoinProofMessage("http://c:1", "2tok"), JoinProofMessage("http://c:12", "tok"));
  std::string long_url(200, 'u');
  // Offset 23 skips the domain's length byte and its 22 characters. Lengths are stored seven bits
  // at a time, lowest first, with the high bit marking that more follow: 200 is 72 + 128, so the
  // first byte is 72 with the high bit set, 0xC8, and the second is 1.
  EXPECT_EQ(JoinProofMessage(long_url, "").substr(23, 3), "\xc8\x01"s + "u") << "lengths past 127 take two bytes";
}

}  // namespace
}  // namespace emberlane::api
