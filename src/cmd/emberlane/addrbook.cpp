/*
 * Keeps the table behind a reader-writer lock: an update builds a complete replacement and swaps
 * it in, while lookups share the lock and return copies, so no caller is left holding a reference
 * into a discarded table.
 */
#include "emberlane/addrbook.h"

#include <mutex>

namespace emberlane::cmd {

void AddrBook::update(const std::vector<api::MemberInfo>& members) {
  std::map<std::string, std::vector<std::string>> next;
  for (const auto& m : members) next[m.peer_id] = m.addrs.value_or(std::vector<std::string>{});
  // Taken after the new table is built, so lookups wait only for the swap. The lock is released
  // before next frees the old entries.
  std::unique_lock lock(mu_);
  m_.swap(next);
}

std::vector<std::string> AddrBook::lookup(const p2p::PeerId& peer) const {
  std::string key = peer.ToString();
  std::shared_lock lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return {};
  return it->second;
}

std::vector<std::string> SplitSubnets(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  // "a,,b" gives "a", "" and "b"; a trailing comma gives a last empty item.
  for (;;) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace emberlane::cmd
