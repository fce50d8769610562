// What the exit counts for each member that uses it, and how it shares its
// connection between them.
//
// Counting. Every proxied connection of a member adds its bytes to that
// member's meter as they pass (one atomic add per chunk). A ticker folds the
// meters into daily totals (kept for kUsageDays days, saved in a small file
// in the configuration folder) and into per-minute totals for the last hour.
//
// Sharing. The exit divides its throughput between members, not between
// connections. Each member has a pacer per direction that all of its
// connections draw from; a paced direction stops reading until the budget
// allows, so the sender is held back by TCP's and yamux's flow control and
// nothing queues in the exit. The pacers run at the smaller of the
// operator's per-member cap and the fair level: while two or more members
// move data, FairShare searches for the level at which the members that
// want more than it get the same, which a member with many connections
// could otherwise take from one with few on the exit's own link.
//
// Threading: meters and pacers are used from the data path on any runtime
// thread; the book's maps are guarded by one mutex that the data path takes
// once per proxied connection, never per chunk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "common/error.h"
#include "common/rate.h"

namespace emberlane::client {

// The usage file in the configuration folder.
inline constexpr const char* kUsageFile = "usage.json";
// Days of daily totals kept per member, today included.
inline constexpr int64_t kUsageDays = 30;
// Minutes of history the usage report carries.
inline constexpr int kUsageMinutes = 60;
// How often the ticker folds the meters and adjusts the pacers.
inline constexpr std::chrono::milliseconds kUsageTick{500};
// How often the ticker saves the usage file while connections run; it saves
// at once when the last one ends.
inline constexpr std::chrono::seconds kUsageSaveInterval{30};

// A token bucket shared by the connections of one member in one direction.
// Unlimited (rate 0) it costs one atomic load per chunk.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  void SetRate(double bytes_per_second);
  double rate() const { return rate_.load(std::memory_order_relaxed); }
  bool limited() const { return rate() > 0; }
  // Charges n bytes that were just read.
  void Take(size_t n, Clock::time_point now);
  // How long to hold off before the next read; zero when the budget allows.
  Clock::duration Delay(Clock::time_point now);

 private:
  void refill(double rate, Clock::time_point now);
  std::atomic<double> rate_{0};
  std::mutex mu_;
  double tokens_ = 0;
  Clock::time_point last_{};
};

// The live counters of one member, shared by its connections.
struct MemberMeter {
  std::atomic<int64_t> up{0}, down{0};    // bytes to and from destinations
  std::atomic<int64_t> active{0}, total{0};
  Pacer up_pacer, down_pacer;
};

// The fair level of one direction. Fed each tick with the rates (bytes per
// second) of the members that are moving data, by a key that stays the
// same for a member; answers the level every member's pacer runs at, 0 for
// none (fewer than two such members).
//
// The exit cannot see its link's capacity, nor whether a member that gets
// less than the level wants more. It learns that from the answer to its own
// moves: when lowering the level takes from the members held at it and the
// members below it gain a good part of that, they were crowded out on the
// link and the level goes on down; when they gain nothing, they want no
// more and the level goes back up. Likewise, when raising it lets the held
// members take from the others, it comes down again. Without members below
// the level it rises, so that it follows a faster link.
class FairShare {
 public:
  double Update(const std::map<std::string, double>& rates);
  double level() const { return level_; }

 private:
  enum class Move { kNone, kUp, kDown };
  double level_ = 0;
  Move last_ = Move::kNone;
  // The rates of the previous tick and whether each was held at the level.
  std::map<std::string, std::pair<double, bool>> prev_;
};

// Usage per member for the usage file and report, folded from the meters.
class UsageBook {
 public:
  using Clock = std::chrono::steady_clock;
  UsageBook() = default;
  ~UsageBook();
  UsageBook(const UsageBook&) = delete;
  UsageBook& operator=(const UsageBook&) = delete;

  // Keeps the daily totals in path from now on: loads it (a damaged file is
  // set aside with a log line and the book starts empty) and saves to it
  // every kUsageSaveInterval while something changed, and at Stop.
  // read_only only loads, for a look from outside the node: a damaged file
  // is left where it is.
  void SetFile(std::string path, bool read_only = false);
  // The operator's cap per member and direction, in bytes per second; 0 for
  // none.
  void SetMemberRate(int64_t bytes_per_second);
  int64_t MemberRate() const { return member_rate_.load(); }
  // Labels and virtual IPs to show beside the peer IDs.
  void SetDirectory(const std::vector<api::MemberInfo>& members);

  // The meter of peer (a peer ID text), created on first use; starts the
  // ticker when it is not running.
  std::shared_ptr<MemberMeter> Meter(const std::string& peer);

  // The report: every member with usage in the last kUsageDays days or a
  // connection open, most recently seen first, and the per-minute totals of
  // the last hour, oldest first. unix_now is the time in Unix seconds.
  api::Usage Report(int64_t unix_now);

  // Folds the meters into the totals and adjusts the pacers; the ticker
  // calls it every kUsageTick. dt is the time since the previous call.
  void Tick(int64_t unix_now, double dt_seconds);

  // Ends the ticker and saves the file.
  void Stop();

  Result<void> Save();

 private:
  struct Day {
    int64_t up = 0, down = 0, conns = 0;
  };
  struct Member {
    std::shared_ptr<MemberMeter> meter;  // null for members only in the file
    int64_t seen_up = 0, seen_down = 0, seen_total = 0;  // meter values already folded
    double rate_up = 0, rate_down = 0;
    std::map<int64_t, Day> days;  // by Unix day
    int64_t last_seen = 0;
    std::string virtual_ip, label;
  };
  struct Minute {
    int64_t minute = 0, up = 0, down = 0;
  };

  void FoldLocked(int64_t unix_now, double dt_seconds);
  bool IdleLocked() const;
  void LoadLocked();
  std::string EncodeLocked() const;
  void run();

  mutable std::mutex mu_;
  std::unordered_map<std::string, Member> members_;
  std::deque<Minute> minutes_;
  // Virtual IP and label by peer ID, from the member directory.
  std::unordered_map<std::string, std::pair<std::string, std::string>> directory_;
  std::string path_;
  bool read_only_ = false;
  bool dirty_ = false;
  FairShare fair_up_, fair_down_;
  std::atomic<int64_t> member_rate_{0};

  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace emberlane::client
