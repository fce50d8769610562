// The pure parts of connecting: the host of an address list, freshness, the
// choice of relays for a multi-hop path, and the pick of the fastest exit.
#include <gtest/gtest.h>

#include <set>

#include "agent/engine.h"

namespace emberlane::agent {
namespace {

using std::chrono::nanoseconds;

TEST(HostOf, FirstHostOfFirstAddressThatNamesOne) {
  const std::string id = "12D3KooWKAhVNgcysjtAYj3q5FBayZJ1qBp6G1LXNvCvS9HacJhr";
  struct Case {
    std::vector<std::string> addrs;
    std::string want;
  };
  const Case cases[] = {
      {{"/ip4/0.0.0.0/tcp/0"}, "0.0.0.0"},
      {{"/ip6/::1/tcp/4001"}, "::1"},
      {{"/dns/relay.example.net/tcp/4001/p2p/" + id}, "relay.example.net"},
      {{"/dns4/a.example/tcp/1"}, "a.example"},
      {{"/dns6/b.example/tcp/1"}, "b.example"},
      {{"/p2p/" + id + "/p2p-circuit", "/ip4/198.51.100.7/tcp/9"}, "198.51.100.7"},
      {{"/ip4/300.1.1.1/tcp/1", "/dns4/c.example/tcp/1"}, "c.example"},  // an address that does not parse
      {{"/ip4//tcp/1", "/ip4/203.0.113.9/tcp/1"}, "203.0.113.9"},  // an empty host is skipped
      {{"/ip4"}, ""},                                                // no following piece
      {{"/tcp/1/ip4/192.0.2.1"}, "192.0.2.1"},                      // any position
      {{}, ""},
      {{"garbage"}, ""},
  };
  for (const auto& c : cases) {
    // The empty list is one of the cases, so the failure message checks for it before reading the
    // first address.
    EXPECT_EQ(HostOf(c.addrs), c.want) << (c.addrs.empty() ? "(none)" : c.addrs[0]);
  }
}

TEST(Fresh, NinetySecondsStillCount) {
  const int64_t now = 1'000'000;
  struct Case {
    int64_t last_seen;
    bool want;
  };
  // The limit is inclusive: 999,910 is 90 seconds old and counts, 999,909 is 91 and does not. A
  // time slightly ahead of now counts as well, so a member whose clock runs fast is not dropped.
  const Case cases[] = {{now, true}, {now - 90, true}, {now - 91, false}, {0, false}, {now + 5, true}};
  for (const auto& c : cases) {
    api::MemberInfo m;
    m.last_seen = c.last_seen;
    EXPECT_EQ(Fresh(m, now), c.want) << c.last_seen;
  }
}

// Peer IDs that decode, distinct per index.
std::string Peer(int i) {
  // Built once, on the first call, so an index names the same peer in all tests of one run, though
  // the keys differ between runs. Seven keys allow indices 0 to 6; nothing checks the range, so a
  // test that needs an eighth peer must raise the loop bound first.
  static const std::vector<std::string> kIds = [] {
    std::vector<std::string> out;
    for (int k = 0; k < 7; ++k) {
      auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
      out.push_back(p2p::PeerId::FromPublicKey(key.GetPublic()).value().ToString());
    }
    return out;
  }();
  return kIds[i];
}

api::MemberInfo Member(int i, std::vector<std::string> addrs, bool relay, int64_t last_seen) {
  api::MemberInfo m;
  m.peer_id = Peer(i);
  m.addrs = std::move(addrs);
  m.is_relay = relay;
  m.last_seen = last_seen;
  return m;
}

// A set forgets the order, which PlanRelays varies from call to call. It also merges duplicates,
// so a caller that cares about repeated relays has to check the size of the list itself.
std::set<std::string> IdsOf(const std::vector<client::HopInfo>& hops) {
  std::set<std::string> out;
  for (const auto& h : hops) out.insert(h.id.ToString());
  return out;
}

TEST(PlanRelays, ChoosesFromFreshRelaysPreferringDistinctHosts) {
  const int64_t now = 1'000'000;
  const std::string exit = Peer(0), self = Peer(1);
  // The exit and self are fresh relays in every case. An error that reports 0 available therefore
  // also shows that neither of them is counted as a relay.
  auto exit_m = Member(0, {"/ip4/198.51.100.1/tcp/1"}, true, now);
  auto self_m = Member(1, {"/ip4/198.51.100.9/tcp/1"}, true, now);

  struct Case {
    const char* name;
    std::vector<api::MemberInfo> others;
    // The exit is itself a hop, so 3 hops take two relays and 2 hops take one.
    int hops;
    std::set<std::string> want;  // exactly these relays (in any order)
    // Empty when a plan is expected; otherwise the exact message, and want is not looked at.
    std::string err;
  };
  // Relays on distinct hosts are preferred, but too few of them bring back the full list. Peer 2
  // on the exit's host and peer 3 elsewhere leave one distinct relay: enough for 2 hops, which
  // must pick peer 3, but short of the two that 3 hops need, so both are used.
  const Case cases[] = {
      {"one fresh relay for three hops",
       {Member(2, {"/ip4/198.51.100.2/tcp/1"}, true, now)}, 3, {}, "multi-hop needs 2 relays, only 1 available"},
      {"no relays at all", {}, 2, {}, "multi-hop needs 1 relays, only 0 available"},
      {"two relays on one public host: the full list is used",
       {Member(2, {"/ip4/198.51.100.2/tcp/1"}, true, now), Member(3, {"/ip4/198.51.100.2/tcp/2"}, true, now)},
       3, {Peer(2), Peer(3)}, ""},
      {"a relay on the exit's host only when the others are too few",
       {Member(2, {"/ip4/198.51.100.1/tcp/2"}, true, now), Member(3, {"/ip4/198.51.100.3/tcp/1"}, true, now)},
       2, {Peer(3)}, ""},
      {"a relay on the exit's host when needed",
       {Member(2, {"/ip4/198.51.100.1/tcp/2"}, true, now), Member(3, {"/ip4/198.51.100.3/tcp/1"}, true, now)},
       3, {Peer(2), Peer(3)}, ""},
      {"loopback and empty hosts are never left out",
       {Member(2, {"/ip4/127.0.0.1/tcp/1"}, true, now), Member(3, {"/ip4/127.0.0.1/tcp/2"}, true, now),
        Member(4, {"/ip6/::1/tcp/3"}, true, now), Member(5, {"/dns/localhost/tcp/4"}, true, now),
        Member(6, {}, true, now)},
       6, {Peer(2), Peer(3), Peer(4), Peer(5), Peer(6)}, ""},
      {"the freshness window",
       {Member(2, {"/ip4/198.51.100.2/tcp/1"}, true, now - 90), Member(3, {"/ip4/198.51.100.3/tcp/1"}, true, now - 91),
        Member(4, {"/ip4/198.51.100.4/tcp/1"}, true, 0)},
       2, {Peer(2)}, ""},
      {"members that are not relays",
       {Member(2, {"/ip4/198.51.100.2/tcp/1"}, false, now)}, 2, {}, "multi-hop needs 1 relays, only 0 available"},
      {"a peer ID that does not decode",
       {[&] {
         // Fresh and marked as a relay, so the bad ID alone keeps this member out of the count.
         auto m = Member(2, {"/ip4/198.51.100.2/tcp/1"}, true, now);
         m.peer_id = "not-a-peer";
         return m;
       }()},
       2, {}, "multi-hop needs 1 relays, only 0 available"},
  };
  for (const auto& c : cases) {
    std::vector<api::MemberInfo> members{exit_m, self_m};
    members.insert(members.end(), c.others.begin(), c.others.end());
    auto plan = PlanRelays(members, exit, self, c.hops, now);
    if (!c.err.empty()) {
      // ASSERT leaves the whole test, so a wrong outcome here also skips the remaining cases; the
      // error can only be read once the plan is known to have failed.
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().message();
    // Catches a relay used twice, which the set comparison below would hide.
    EXPECT_EQ(plan->relays.size(), static_cast<size_t>(c.hops - 1)) << c.name;
    EXPECT_EQ(IdsOf(plan->relays), c.want) << c.name;
    EXPECT_EQ(plan->exit_addrs, std::vector<std::string>{"/ip4/198.51.100.1/tcp/1"}) << c.name;
  }
}

TEST(PlanRelays, DistinctHostsAmongRelaysAndRandomOrder) {
  const int64_t now = 1'000'000;
  std::vector<api::MemberInfo> members{
      Member(0, {"/ip4/198.51.100.1/tcp/1"}, true, now),
      Member(2, {"/ip4/198.51.100.2/tcp/1"}, true, now),
      Member(3, {"/ip4/198.51.100.2/tcp/2"}, true, now),  // same host as peer 2: not in the distinct list
      Member(4, {"/ip4/198.51.100.4/tcp/1"}, true, now),
  };
  // Keeps the sequence, unlike IdsOf, so peer 2 before peer 4 and the reverse count as two
  // entries.
  std::set<std::vector<std::string>> orders;
  // With both orders equally likely, 200 rounds would all agree with a chance of only 2 in 2^200,
  // so the check at the end does not fail by luck.
  for (int i = 0; i < 200; ++i) {
    auto plan = PlanRelays(members, Peer(0), Peer(1), 3, now);
    ASSERT_TRUE(plan);
    // Peer 2 comes before peer 3 in the list and must win their shared host in every round.
    // Shuffling before the hosts are compared would let peer 3 through at times.
    EXPECT_EQ(IdsOf(plan->relays), (std::set<std::string>{Peer(2), Peer(4)}));
    orders.insert({plan->relays[0].id.ToString(), plan->relays[1].id.ToString()});
  }
  EXPECT_EQ(orders.size(), 2u) << "the path order never changes";
}

// The exit is listed twice, and its later entry decides both the addresses returned and the host
// that relays should avoid.
TEST(PlanRelays, ExitAddressesFromTheLastMatchingMember) {
  const int64_t now = 1'000'000;
  std::vector<api::MemberInfo> members{
      Member(0, {"/ip4/198.51.100.1/tcp/1"}, false, now),
      Member(0, {"/ip4/198.51.100.5/tcp/5"}, false, now),
      Member(2, {"/ip4/198.51.100.5/tcp/6"}, true, now),
      Member(3, {"/ip4/198.51.100.3/tcp/6"}, true, now),
  };
  auto plan = PlanRelays(members, Peer(0), Peer(1), 2, now);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->exit_addrs, std::vector<std::string>{"/ip4/198.51.100.5/tcp/5"});
  // Had the first entry's host counted, both relays would be on distinct hosts and peer 2 could be
  // picked here.
  EXPECT_EQ(IdsOf(plan->relays), std::set<std::string>{Peer(3)});  // peer 2 shares the exit's host

  // An exit missing from the directory is no error: the plan still has its relay, and the caller
  // gets an empty address list to deal with.
  auto unknown = PlanRelays(members, Peer(6), Peer(1), 2, now);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->exit_addrs.empty());
}

TEST(BestIndex, LowestLatencyFirstAmongEqual) {
  using L = std::vector<std::optional<nanoseconds>>;
  struct Case {
    L lat;
    int want;
  };
  // The result indexes the whole list, with failed measurements keeping their places: in the case
  // of nothing, 7, 7, 9 the answer is 1, the earlier of the two equal values. With no measurement
  // at all it is -1, which must not be used as an index.
  const Case cases[] = {
      {{}, -1},
      {{std::nullopt, std::nullopt}, -1},
      {{nanoseconds(5), nanoseconds(3), nanoseconds(4)}, 1},
      {{nanoseconds(3), nanoseconds(3)}, 0},
      {{std::nullopt, nanoseconds(7), nanoseconds(7), nanoseconds(9)}, 1},
      {{nanoseconds(9), std::nullopt, nanoseconds(1)}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(BestIndex(c.lat), c.want);
}

}  // namespace
}  // namespace emberlane::agent
