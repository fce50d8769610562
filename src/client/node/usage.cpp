/*
 * Counts what each member moves through the exit and sets the rates of the members' pacers. Data
 * paths add to a MemberMeter's atomic counters; a ticker thread folds the growth since the last
 * fold into daily and per-minute totals and smoothed rates. Those rates go to one FairShare per
 * direction, whose level, joined with the operator's cap, becomes the pacers' rate. Reports and
 * saves fold first, so they include the latest counts. The maps are guarded by mu_ and the
 * ticker's life by run_mu_, and no thread holds both at once.
 */
#include "client/node/usage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/log.h"

namespace emberlane::client {

namespace {

// A pacer lets this much time's worth of bytes through at once; a read may
// take more than that, which the following reads wait for.
constexpr double kPacerBurstSeconds = 0.05;
constexpr double kPacerMinBurst = 64 * 1024;
// A member moving less than this is not competing for the exit's link.
constexpr double kBusyRate = 32 * 1024;
// FairShare: a member this close to the level is held by it; the part of
// what one side gives up that the other side must gain to count; the steps.
constexpr double kHeld = 0.9;
constexpr double kPassedOn = 0.3;
constexpr double kLevelDown = 0.9;
constexpr double kLevelUp = 1.1;
// The weight of the latest tick in a member's rate: reads come in bursts.
constexpr double kRateWeight = 0.5;

// Times before 1970 share day -1, since plain division would round the last ones before it into
// day 0.
int64_t DayOf(int64_t unix_seconds) { return unix_seconds >= 0 ? unix_seconds / 86400 : -1; }

}  // namespace

// ---- Pacer -------------------------------------------------------------------

void Pacer::SetRate(double r) {
  // Written this way round so that NaN, like a negative rate, becomes 0, which means unlimited.
  if (!(r > 0)) r = 0;
  rate_.store(r, std::memory_order_relaxed);
}

// Adds the budget earned since the last call, up to one burst; mu_ must be held. The first call
// starts with a full bucket. Callers on several threads can arrive with times slightly out of
// order, so an older now earns nothing and last_ does not go back, or the same interval would be
// paid twice.
void Pacer::refill(double rate, Clock::time_point now) {
  double burst = std::max(rate * kPacerBurstSeconds, kPacerMinBurst);
  if (last_ == Clock::time_point{}) {
    tokens_ = burst;
  } else if (now > last_) {
    tokens_ += rate * std::chrono::duration<double>(now - last_).count();
  }
  tokens_ = std::min(tokens_, burst);
  last_ = std::max(last_, now);
}

void Pacer::Take(size_t n, Clock::time_point now) {
  double rate = this->rate();
  if (rate <= 0) return;
  std::lock_guard lock(mu_);
  refill(rate, now);
  tokens_ -= static_cast<double>(n);
}

Pacer::Clock::duration Pacer::Delay(Clock::time_point now) {
  double rate = this->rate();
  if (rate <= 0) return Clock::duration::zero();
  std::lock_guard lock(mu_);
  refill(rate, now);
  if (tokens_ >= 0) return Clock::duration::zero();
  // At 1000000 bytes per second the burst is 65536; a read of 165536 from a full bucket leaves
  // -100000, which takes 0.1 seconds to earn back.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate));
}

// ---- FairShare ---------------------------------------------------------------

double FairShare::Update(const std::map<std::string, double>& rates) {
  // With nobody to share with there is no level, and the history is dropped so that a later
  // contest starts from fresh rates.
  if (rates.size() < 2) {
    level_ = 0;
    last_ = Move::kNone;
    prev_.clear();
    return level_;
  }
  double total = 0, top = 0;
  for (const auto& [k, r] : rates) {
    total += r;
    top = std::max(top, r);
  }
  // A new contest starts at the mean: 900000 and 100000 give 500000. Only the first member reaches
  // 0.9 of that, so the first move is down, to 450000.
  if (level_ == 0) level_ = total / static_cast<double>(rates.size());
  // What the held members gained since the last move, and what the members
  // below the level gained.
  double held_gain = 0, below_gain = 0;
  bool any_below = false, any_held = false;
  std::map<std::string, std::pair<double, bool>> now;
  for (const auto& [k, r] : rates) {
    bool held = r >= kHeld * level_;
    now[k] = {r, held};
    if (!held) any_below = true;
    if (held) any_held = true;
    auto p = prev_.find(k);
    if (p == prev_.end()) continue;
    // Sides go by the previous tick: a member that was held counts as held even if it has dropped
    // below since. One that rose from below to the level counts for neither side.
    if (p->second.second) {
      held_gain += r - p->second.first;
    } else if (!held) {
      below_gain += r - p->second.first;
    }
  }
  if (!any_held) {
    // Nobody reaches the level: start again from the fastest member, which
    // the level then holds, and see what lowering it does.
    level_ = top;
    last_ = Move::kNone;
    prev_ = std::move(now);
    // The flags were taken against the old level and are all false here; against the new one at
    // least the fastest member is held.
    for (auto& [k, v] : prev_) v.second = v.first >= kHeld * level_;
    return level_;
  }
  Move move = Move::kUp;
  if (any_below) {
    switch (last_) {
      // If the held fall from 900000 to 450000, the others must gain at least 135000, which is 0.3
      // of the 450000 given up. A gain of 200000 sends the level down again; no gain sends it up.
      case Move::kDown:
        // The held gave up bandwidth; the others took a good part of it.
        if (held_gain < 0 && below_gain >= -kPassedOn * held_gain) move = Move::kDown;
        break;
      case Move::kUp:
        // The held took more, and the others paid for it.
        if (held_gain > 0 && -below_gain >= kPassedOn * held_gain) move = Move::kDown;
        break;
      case Move::kNone:
        move = Move::kDown;
        break;
    }
  }
  level_ *= move == Move::kUp ? kLevelUp : kLevelDown;
  // Never below an even split of what moves now, nor far above the fastest
  // member: a level nobody reaches would take long to come down.
  level_ = std::clamp(level_, total / static_cast<double>(rates.size()) / 2, std::max(top * 1.5, kBusyRate));
  last_ = move;
  prev_ = std::move(now);
  return level_;
}

// ---- UsageBook ---------------------------------------------------------------

UsageBook::~UsageBook() { Stop(); }

void UsageBook::SetFile(std::string path, bool read_only) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  read_only_ = read_only;
  LoadLocked();
}

void UsageBook::SetMemberRate(int64_t r) { member_rate_.store(std::max<int64_t>(r, 0)); }

void UsageBook::SetDirectory(const std::vector<api::MemberInfo>& members) {
  std::lock_guard lock(mu_);
  for (const auto& m : members) {
    auto it = members_.find(m.peer_id);
    if (it == members_.end()) continue;
    if (it->second.virtual_ip != m.virtual_ip || it->second.label != m.label) dirty_ = true;
    it->second.virtual_ip = m.virtual_ip;
    it->second.label = m.label;
  }
  // Rebuilt whole. A member no longer listed keeps the last label and IP in its own record, which
  // is what the file saves and Report falls back to.
  directory_.clear();
  for (const auto& m : members) directory_[m.peer_id] = {m.virtual_ip, m.label};
}

std::shared_ptr<MemberMeter> UsageBook::Meter(const std::string& peer) {
  std::shared_ptr<MemberMeter> meter;
  {
    std::lock_guard lock(mu_);
    Member& m = members_[peer];
    if (!m.meter) {
      m.meter = std::make_shared<MemberMeter>();
      // A fresh meter counts from zero, so the folded marks must restart too, or the next fold
      // would subtract the old meter's counts.
      m.seen_up = m.seen_down = m.seen_total = 0;
      if (auto d = directory_.find(peer); d != directory_.end()) {
        m.virtual_ip = d->second.first;
        m.label = d->second.second;
      }
      int64_t cap = member_rate_.load();
      m.meter->up_pacer.SetRate(static_cast<double>(cap));
      m.meter->down_pacer.SetRate(static_cast<double>(cap));
    }
    meter = m.meter;
  }
  std::lock_guard run(run_mu_);
  // Checked under run_mu_, so two first users cannot start two tickers, and after Stop none starts
  // again. The local lock hides the method's name, hence this->run().
  if (!ticker_.joinable() && !stopping_) ticker_ = std::thread([this] { this->run(); });
  return meter;
}

void UsageBook::FoldLocked(int64_t now, double dt) {
  const int64_t today = DayOf(now);
  for (auto& [peer, m] : members_) {
    if (!m.meter) continue;
    int64_t up = m.meter->up.load(), down = m.meter->down.load(), total = m.meter->total.load();
    int64_t du = up - m.seen_up, dd = down - m.seen_down, dc = total - m.seen_total;
    m.seen_up = up;
    m.seen_down = down;
    m.seen_total = total;
    if (du != 0 || dd != 0 || dc != 0) {
      Day& d = m.days[today];
      d.up += du;
      d.down += dd;
      d.conns += dc;
      m.last_seen = now;
      dirty_ = true;
    }
    if (du != 0 || dd != 0) {
      // Members share one entry per minute, named by its first second: 1000 falls in 960. An entry
      // appears only when bytes moved, so Report fills the gaps.
      int64_t minute = now - now % 60;
      if (minutes_.empty() || minutes_.back().minute != minute) minutes_.push_back(Minute{minute, 0, 0});
      minutes_.back().up += du;
      minutes_.back().down += dd;
    }
    if (dt > 0) {
      m.rate_up = (1 - kRateWeight) * m.rate_up + kRateWeight * static_cast<double>(du) / dt;
      m.rate_down = (1 - kRateWeight) * m.rate_down + kRateWeight * static_cast<double>(dd) / dt;
    }
  }
  while (!minutes_.empty() && minutes_.front().minute <= now - 60 * kUsageMinutes) minutes_.pop_front();
  // Days out of the window go; so do members with nothing left to show.
  for (auto it = members_.begin(); it != members_.end();) {
    Member& m = it->second;
    // On day 100 this drops day 70 and earlier and keeps 71 to 100, which is 30 days with today.
    while (!m.days.empty() && m.days.begin()->first <= today - kUsageDays) {
      m.days.erase(m.days.begin());
      dirty_ = true;
    }
    // The book itself holds one reference, so a count above 1 means someone else may still add to
    // the meter. New references are handed out under mu_, which the caller holds.
    bool in_use = m.meter && (m.meter.use_count() > 1 || m.meter->active.load() > 0);
    if (!in_use && m.meter) {
      // Nobody holds the meter any more: its counts are folded, let it go.
      m.meter.reset();
      m.rate_up = m.rate_down = 0;
    }
    if (!in_use && m.days.empty()) {
      it = members_.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

void UsageBook::Tick(int64_t now, double dt) {
  std::lock_guard lock(mu_);
  FoldLocked(now, dt);
  if (dt <= 0) return;
  std::map<std::string, double> ups, downs;
  for (auto& [peer, m] : members_) {
    // Only members with an open connection and more than 32768 bytes per second enter; a rate
    // still decaying after the last connection closed must not count as a competitor.
    if (!m.meter || m.meter->active.load() <= 0) continue;
    if (m.rate_up > kBusyRate) ups[peer] = m.rate_up;
    if (m.rate_down > kBusyRate) downs[peer] = m.rate_down;
  }
  double up_level = fair_up_.Update(ups), down_level = fair_down_.Update(downs);
  double cap = static_cast<double>(member_rate_.load());
  // A level of 0 leaves the cap and a cap of 0 leaves the level; with both 0 the pacer is
  // unlimited. A plain minimum would let either 0 switch the other limit off. Cap 1000000 with
  // level 450000 gives 450000.
  auto limit = [cap](double level) {
    if (level <= 0) return cap;
    return cap > 0 ? std::min(cap, level) : level;
  };
  for (auto& [peer, m] : members_) {
    if (!m.meter) continue;
    m.meter->up_pacer.SetRate(limit(up_level));
    m.meter->down_pacer.SetRate(limit(down_level));
  }
}

api::Usage UsageBook::Report(int64_t now) {
  std::lock_guard lock(mu_);
  FoldLocked(now, 0);
  const int64_t today = DayOf(now);
  api::Usage u;
  u.member_rate = member_rate_.load();
  for (const auto& [peer, m] : members_) {
    api::MemberUsage r;
    r.peer_id = peer;
    r.virtual_ip = m.virtual_ip;
    r.label = m.label;
    if (auto d = directory_.find(peer); d != directory_.end()) {
      r.virtual_ip = d->second.first;
      r.label = d->second.second;
    }
    for (const auto& [day, d] : m.days) {
      if (day <= today - kUsageDays) continue;
      r.bytes_up += d.up;
      r.bytes_down += d.down;
      r.total += d.conns;
      if (day == today) {
        r.today_up += d.up;
        r.today_down += d.down;
      }
    }
    r.active = m.meter ? m.meter->active.load() : 0;
    r.last_seen = m.last_seen;
    u.members.push_back(std::move(r));
  }
  std::sort(u.members.begin(), u.members.end(), [](const api::MemberUsage& a, const api::MemberUsage& b) {
    if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
    return a.peer_id < b.peer_id;
  });
  const int64_t this_minute = now - now % 60;
  // Both sequences run from old to new, so one cursor is enough. The result has 60 entries, with
  // zeros for minutes in which nothing moved.
  auto it = minutes_.begin();
  for (int64_t k = kUsageMinutes - 1; k >= 0; --k) {
    api::UsageMinute h;
    h.minute = this_minute - 60 * k;
    while (it != minutes_.end() && it->minute < h.minute) ++it;
    if (it != minutes_.end() && it->minute == h.minute) {
      h.bytes_up = it->up;
      h.bytes_down = it->down;
    }
    u.history.push_back(h);
  }
  return u;
}

std::string UsageBook::EncodeLocked() const {
  nlohmann::json members = nlohmann::json::array();
  for (const auto& [peer, m] : members_) {
    if (m.days.empty()) continue;
    nlohmann::json days = nlohmann::json::array();
    for (const auto& [day, d] : m.days) days.push_back({day, d.up, d.down, d.conns});
    members.push_back({{"peer_id", peer},
                       {"virtual_ip", m.virtual_ip},
                       {"label", m.label},
                       {"last_seen", m.last_seen},
                       {"days", std::move(days)}});
  }
  nlohmann::json doc = {{"version", 1}, {"members", std::move(members)}};
  return doc.dump() + "\n";
}

void UsageBook::LoadLocked() {
  auto text = ReadFile(path_);
  if (!text) {
    if (FileExists(path_)) log::Printf("usage: %s", text.error().message().c_str());
    return;
  }
  // Parsed into a separate map, so a file that breaks halfway adds nothing to the book.
  std::unordered_map<std::string, Member> loaded;
  std::string why;
  try {
    auto doc = nlohmann::json::parse(*text);
    if (!doc.is_object() || doc.value("version", 0) != 1 || !doc.at("members").is_array())
      throw std::runtime_error("not a usage file of this version");
    for (const auto& e : doc.at("members")) {
      Member m;
      std::string peer = e.at("peer_id").get<std::string>();
      if (peer.empty()) throw std::runtime_error("member without peer_id");
      m.virtual_ip = e.value("virtual_ip", "");
      m.label = e.value("label", "");
      m.last_seen = e.at("last_seen").get<int64_t>();
      for (const auto& d : e.at("days")) {
        if (!d.is_array() || d.size() != 4) throw std::runtime_error("bad day entry");
        Day& day = m.days[d.at(0).get<int64_t>()];
        day.up += d.at(1).get<int64_t>();
        day.down += d.at(2).get<int64_t>();
        day.conns += d.at(3).get<int64_t>();
        if (day.up < 0 || day.down < 0 || day.conns < 0) throw std::runtime_error("negative count");
      }
      loaded[peer] = std::move(m);
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty() && read_only_) {
    log::Printf("usage: %s is damaged (%s)", path_.c_str(), log::Escape(why).c_str());
    return;
  }
  if (!why.empty()) {
    std::string aside = path_ + ".damaged";
    if (std::rename(path_.c_str(), aside.c_str()) == 0) {
      log::Printf("usage: %s is damaged (%s); set aside as %s, starting afresh", path_.c_str(),
                  log::Escape(why).c_str(), aside.c_str());
    } else {
      log::Printf("usage: %s is damaged (%s); starting afresh", path_.c_str(), log::Escape(why).c_str());
    }
    return;
  }
  for (auto& [peer, m] : loaded) {
    // Added to the current counts rather than assigned, as traffic may already have been folded
    // for the same day. For label and IP what is already known wins.
    Member& cur = members_[peer];
    for (const auto& [day, d] : m.days) {
      Day& c = cur.days[day];
      c.up += d.up;
      c.down += d.down;
      c.conns += d.conns;
    }
    cur.last_seen = std::max(cur.last_seen, m.last_seen);
    if (cur.virtual_ip.empty()) cur.virtual_ip = m.virtual_ip;
    if (cur.label.empty()) cur.label = m.label;
  }
}

Result<void> UsageBook::Save() {
  std::string path, text;
  {
    // The text is built under the lock and written after it, so a slow disk does not hold up Meter
    // on the data path.
    std::lock_guard lock(mu_);
    if (path_.empty() || read_only_) return {};
    FoldLocked(static_cast<int64_t>(std::time(nullptr)), 0);
    path = path_;
    text = EncodeLocked();
    dirty_ = false;
  }
  return WriteFile(path, text);
}

bool UsageBook::IdleLocked() const {
  for (const auto& [peer, m] : members_)
    if (m.meter && m.meter->active.load() > 0) return false;
  return true;
}

void UsageBook::run() {
  auto last = Clock::now();
  auto saved = last;
  std::unique_lock run(run_mu_);
  while (!stopping_) {
    run_cv_.wait_for(run, kUsageTick, [this] { return stopping_; });
    if (stopping_) break;
    run.unlock();
    auto now = Clock::now();
    // The interval comes from the steady clock, so a change of the system time does not distort
    // the rates; days and minutes need the calendar time.
    Tick(static_cast<int64_t>(std::time(nullptr)), std::chrono::duration<double>(now - last).count());
    last = now;
    // Saved every kUsageSaveInterval while connections run, and as soon as
    // none is open: what a transfer moved is on disk shortly after it ends,
    // whatever becomes of the process then.
    bool save = false;
    {
      std::lock_guard lock(mu_);
      save = dirty_ && !path_.empty() && !read_only_ && (now - saved >= kUsageSaveInterval || IdleLocked());
    }
    if (save) {
      saved = now;
      if (auto r = Save(); !r) log::Printf("usage: %s", r.error().message().c_str());
    }
    run.lock();
  }
}

void UsageBook::Stop() {
  std::thread t;
  {
    std::lock_guard run(run_mu_);
    stopping_ = true;
    // Taken out under the lock, so a second Stop finds nothing to join. The join itself runs
    // unlocked, since the ticker needs run_mu_ to see the flag.
    t = std::move(ticker_);
  }
  run_cv_.notify_all();
  if (t.joinable()) t.join();
  bool save;
  {
    std::lock_guard lock(mu_);
    save = dirty_ && !path_.empty();
  }
  if (save) {
    if (auto r = Save(); !r) log::Printf("usage: %s", r.error().message().c_str());
  }
}

}  // namespace emberlane::client
