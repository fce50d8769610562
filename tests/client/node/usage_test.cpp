/*
 * Checks the parts that count and share traffic: rate strings, one pacer drawn on by many readers,
 * the level that evens out members on a link, and the usage book with its file. The pacer and fair
 * share tests run on simulated time, so they need no sleeping and give the same numbers on every
 * run. The book tests go through a real file in a temporary directory: meters gather raw counts,
 * Tick books them under the time it is handed, and a second book on the same path shows what was
 * kept.
 */
#include "client/node/usage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "common/files.h"
#include "support/process.h"

namespace emberlane::client {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(RateTest, ParseAndFormat) {
  struct Case {
    const char* text;
    int64_t want;  // -1: an error
  };
  // MB and GB are powers of ten and KiB is 1024, so 512KiB is 524,288. The "/s" and even the "B"
  // may be left out. Empty text is a plain 0, but 0.1 is an error and not a 0, since a rate of 0
  // lifts the limit. 99999999999GB would be about 10^20, past what an int64_t holds.
  const Case cases[] = {
      {"20MB/s", 20'000'000}, {"20MB", 20'000'000},   {"512KiB/s", 524'288}, {"1.5GB/s", 1'500'000'000},
      {"800000", 800'000},    {"0", 0},               {"", 0},               {"2.5M", 2'500'000},
      {"fast", -1},           {"20XB/s", -1},         {"1.2.3MB", -1},       {"-5MB/s", -1},
      {"0.1", -1},            {"MB/s", -1},           {"20 MB/s", -1},       {"99999999999GB", -1},
  };
  for (const auto& c : cases) {
    auto r = ParseRate(c.text);
    // Zero is a proper result here, so errors are marked by a negative want.
    if (c.want < 0) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Whatever FormatRate prints must parse back to the very same number, so it may not round:
  // 524,288 has no short decimal form and 999 lies below the first unit.
  for (int64_t r : {int64_t{20'000'000}, int64_t{524'288}, int64_t{1'500'000'000}, int64_t{999}}) {
    auto back = ParseRate(FormatRate(r));
    ASSERT_TRUE(back) << FormatRate(r);
    EXPECT_EQ(*back, r) << FormatRate(r);
  }
  EXPECT_EQ(FormatRate(0), "0");
}

// Sixteen readers draw on one pacer, each reading a large chunk whenever the
// pacer lets it: together they stay at its rate.
TEST(PacerTest, SharedByManyReadersHoldsTheRate) {
  Pacer p;
  const double rate = 4e6;
  p.SetRate(rate);
  const size_t chunk = 256 * 1024;
  // Starting an hour in keeps every simulated time apart from a default time_point.
  auto t0 = Clock::time_point{} + 1h;
  std::vector<Clock::time_point> next(16, t0);
  int64_t taken = 0;
  auto end = t0 + 10s;
  for (;;) {
    // The reader with the earliest time goes next, so the pacer never sees time run backwards.
    auto it = std::min_element(next.begin(), next.end());
    if (*it >= end) break;
    auto now = *it;
    auto d = p.Delay(now);
    // A reader told to wait takes nothing and asks again at now + d. Others may have drawn on the
    // pacer by then, so it can be put off more than once.
    if (d > Clock::duration::zero()) {
      *it = now + d;
      continue;
    }
    // Delay is not told the size, so the whole 262,144 bytes are charged once it lets the reader
    // through.
    p.Take(chunk, now);
    taken += chunk;
    *it = now + 1ms;  // the next chunk arrives at once
  }
  double got = static_cast<double>(taken) / 10;
  // The slack is 5 % (200,000) plus one chunk for each reader spread over the ten seconds (about
  // 419,430), so about 3.38 million B/s is the least that passes. Above the rate, the next check
  // is slightly tighter, at 4.6 million.
  EXPECT_NEAR(got, rate, rate * 0.05 + 16.0 * chunk / 10);
  EXPECT_LE(got, rate * 1.15);

  p.SetRate(0);
  EXPECT_FALSE(p.limited());
  EXPECT_EQ(p.Delay(end), Clock::duration::zero());
}

// A link of capacity C shared as TCP shares it: between members in
// proportion to their connections, except that a member held below its
// part (by its pacer or because it wants less) leaves the rest to others.
std::vector<double> ShareLink(double capacity, const std::vector<int>& conns, const std::vector<double>& limits) {
  size_t n = conns.size();
  std::vector<double> got(n, 0);
  std::vector<bool> fixed(n, false);
  double left = capacity;
  // Each pass offers the open members their part by connections and fixes those limited below it.
  // What they leave raises the parts of the rest, so the pass is repeated until none is fixed.
  // With 10 MB/s, connections 16 and 1 and limits of 5 and 1 MB/s, the first member is fixed at 5,
  // then the second at 1, and 4 MB/s stay unused.
  for (;;) {
    double weight = 0;
    for (size_t i = 0; i < n; ++i)
      if (!fixed[i]) weight += conns[i];
    if (weight == 0) break;
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
      if (fixed[i]) continue;
      double part = left * conns[i] / weight;
      if (limits[i] < part) {
        got[i] = limits[i];
        // The weight still counts this member until the next pass, so later parts in this pass
        // come out too small, never too large. A member missed that way is caught in the next
        // pass.
        left -= limits[i];
        fixed[i] = true;
        changed = true;
      }
    }
    if (changed) continue;
    for (size_t i = 0; i < n; ++i)
      if (!fixed[i]) got[i] = left * conns[i] / weight;
    break;
  }
  return got;
}

// A closed loop: the link's rates, blurred by noise, go to FairShare, and the level it returns
// caps the members in the next tick.
TEST(FairShareTest, MembersNotConnectionsShareTheLink) {
  const double inf = std::numeric_limits<double>::infinity();
  const double capacity = 10e6;
  struct Case {
    const char* name;
    std::vector<int> conns;
    std::vector<double> demand;  // what each member would take at most
    std::vector<double> min_share, max_share;  // of C, averaged over the last half
  };
  // Split by connections alone, 16 beside 1 would give 94 % and 6 %; the bounds ask for about half
  // each. The light member wants only a tenth, so the other must get most of the remaining nine
  // tenths.
  const Case cases[] = {
      {"16 connections beside 1", {16, 1}, {inf, inf}, {0.4, 0.4}, {0.6, 0.6}},
      {"three members, 8, 4 and 1", {8, 4, 1}, {inf, inf, inf}, {0.22, 0.22, 0.22}, {0.45, 0.45, 0.45}},
      {"a light member leaves the rest", {16, 1}, {inf, 0.1 * capacity}, {0.8, 0.07}, {0.93, 0.1}},
      {"one member alone takes all", {16}, {inf}, {0.99}, {1.01}},
  };
  uint32_t seed = 12345;
  auto noise = [&seed] {  // within +-10 %, the same on every run
    // The uint32_t wraps by design. Its upper 24 bits over 2^24 give a value from 0 up to but not
    // including 1, hence a factor from 0.9 to just under 1.1.
    seed = seed * 1664525u + 1013904223u;
    return 0.9 + 0.2 * static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
  };
  for (const auto& c : cases) {
    FairShare fair;
    size_t n = c.conns.size();
    std::vector<double> limits(n, inf);
    std::vector<double> sum(n, 0);
    const int ticks = 200;
    for (int t = 0; t < ticks; ++t) {
      std::vector<double> caps(n);
      for (size_t i = 0; i < n; ++i) caps[i] = std::min(limits[i], c.demand[i]);
      auto rates = ShareLink(capacity, c.conns, caps);
      // The first 100 ticks are left for the level to settle. The true rates are summed, not the
      // noisy ones.
      if (t >= ticks / 2)
        for (size_t i = 0; i < n; ++i) sum[i] += rates[i];
      // FairShare is shown names and rates only; it is never told the connection counts.
      std::map<std::string, double> seen;
      for (size_t i = 0; i < n; ++i) seen["member" + std::to_string(i)] = rates[i] * noise();
      double level = fair.Update(seen);
      for (size_t i = 0; i < n; ++i) limits[i] = level > 0 ? level : inf;
    }
    for (size_t i = 0; i < n; ++i) {
      double share = sum[i] / (ticks / 2) / capacity;
      EXPECT_GE(share, c.min_share[i]) << c.name << ", member " << i;
      EXPECT_LE(share, c.max_share[i]) << c.name << ", member " << i;
    }
  }
}

TEST(UsageBookTest, CountsPerMemberAndKeepsThemInTheFile) {
  testing::TempDir dir;
  const std::string path = JoinPath(dir.path(), "usage.json");
  const int64_t unix_now = static_cast<int64_t>(std::time(nullptr));
  // A whole minute within a UTC day, so it can be compared directly with a history minute below.
  const int64_t day = unix_now - unix_now % 86400 + 3600;  // today, 01:00
  {
    UsageBook book;
    book.SetFile(path);
    api::MemberInfo ana;
    ana.peer_id = "peerA";
    ana.virtual_ip = "100.64.0.2";
    ana.label = "<b>Ana</b>";
    book.SetDirectory({ana});
    auto a = book.Meter("peerA");
    auto b = book.Meter("peerB");
    a->total += 2;
    a->active += 1;
    a->up += 1000;
    a->down += 50000;
    // Books the counts so far under the older day. The next Tick adds only what came since, which
    // is why today_down is 7 while bytes_down is 50,007.
    book.Tick(day - 2 * 86400, 0.25);  // two days ago
    a->down += 7;
    b->total += 1;
    b->up += 5;
    book.Tick(day, 0.25);
    auto r = book.Report(day + 30);
    ASSERT_EQ(r.members.size(), 2u);
    const auto& ra = r.members[0].peer_id == "peerA" ? r.members[0] : r.members[1];
    EXPECT_EQ(ra.label, "<b>Ana</b>");
    EXPECT_EQ(ra.virtual_ip, "100.64.0.2");
    EXPECT_EQ(ra.bytes_up, 1000);
    EXPECT_EQ(ra.bytes_down, 50007);
    EXPECT_EQ(ra.today_down, 7);
    EXPECT_EQ(ra.today_up, 0);
    EXPECT_EQ(ra.active, 1);
    EXPECT_EQ(ra.total, 2);
    EXPECT_EQ(ra.last_seen, day);
    ASSERT_EQ(r.history.size(), static_cast<size_t>(kUsageMinutes));
    // The report is asked 30 seconds into the same minute, so that minute is the last entry. It
    // adds up both members: 7 down from peerA, 5 up from peerB.
    EXPECT_EQ(r.history.back().minute, day);
    EXPECT_EQ(r.history.back().bytes_down, 7);
    EXPECT_EQ(r.history.back().bytes_up, 5);
    a->active -= 1;
    a.reset();
    b.reset();
    book.Stop();
  }
  // A new book on the same file: the totals are back, nothing is open.
  UsageBook again;
  // No directory is set on this book, so the label checked below can only come from the file.
  again.SetFile(path);
  auto r = again.Report(day + 60);
  ASSERT_EQ(r.members.size(), 2u);
  const auto& ra = r.members[0].peer_id == "peerA" ? r.members[0] : r.members[1];
  EXPECT_EQ(ra.bytes_down, 50007);
  EXPECT_EQ(ra.total, 2);
  EXPECT_EQ(ra.active, 0);
  EXPECT_EQ(ra.label, "<b>Ana</b>");
  // 29 days on the older day is still in; 30 days on it has gone, and
  // 31 days on nothing is left of either.
  EXPECT_EQ(again.Report(day - 2 * 86400 + 29 * 86400).members.size(), 2u);
  // The older day's 50,000 bytes have dropped out and the 7 of the newer day remain.
  auto later = again.Report(day - 2 * 86400 + 30 * 86400);
  const auto& la = later.members[0].peer_id == "peerA" ? later.members[0] : later.members[1];
  EXPECT_EQ(la.bytes_down, 7);
  EXPECT_TRUE(again.Report(day + 30 * 86400).members.empty());
}

TEST(UsageBookTest, DamagedFileIsSetAside) {
  // In turn: a day row that is too short, a negative count, members as an object, a text cut
  // short, and no JSON at all. The first two name a peer, yet nothing of them may be kept.
  const char* k_damaged[] = {
      "{\"version\":1,\"members\":[{\"peer_id\":\"p\",\"last_seen\":1,\"days\":[[1,2]]}]}",
      "{\"version\":1,\"members\":[{\"peer_id\":\"p\",\"last_seen\":1,\"days\":[[1,2,-3,0]]}]}",
      "{\"version\":1,\"members\":{}}",
      "{\"version\":1,\"memb",
      "garbage",
  };
  for (const char* text : k_damaged) {
    testing::TempDir dir;
    const std::string path = JoinPath(dir.path(), "usage.json");
    ASSERT_TRUE(WriteFile(path, text));
    UsageBook book;
    book.SetFile(path);
    EXPECT_TRUE(book.Report(86400 * 20000).members.empty()) << text;
    EXPECT_FALSE(FileExists(path)) << text;
    auto aside = ReadFile(path + ".damaged");
    ASSERT_TRUE(aside) << text;
    EXPECT_EQ(*aside, text);
    // The book goes on and writes a sound file again.
    book.Meter("p")->up += 3;
    // No Tick has run, so Save itself must pick up the 3 bytes still in the meter.
    ASSERT_TRUE(book.Save());
    UsageBook again;
    again.SetFile(path);
    auto r = again.Report(static_cast<int64_t>(std::time(nullptr)));
    ASSERT_EQ(r.members.size(), 1u) << text;
    EXPECT_EQ(r.members[0].bytes_up, 3);
  }
}

TEST(UsageBookTest, PacersFollowTheCap) {
  UsageBook book;
  book.SetMemberRate(2'000'000);
  auto a = book.Meter("peerA");
  EXPECT_EQ(a->up_pacer.rate(), 2e6);
  EXPECT_EQ(a->down_pacer.rate(), 2e6);
  book.SetMemberRate(0);
  // The lifted cap is checked after a Tick, so a meter already handed out need not change before
  // then.
  book.Tick(86400 * 20000, 0.25);
  EXPECT_FALSE(a->down_pacer.limited());
  book.Stop();
}

}  // namespace
}  // namespace emberlane::client
