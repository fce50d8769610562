// The JSON records of the coordinator and control APIs and invite links.
// A record that parses prints in a form that parses to the same print, and
// an invite link that parses is rebuilt to one that parses the same.
#include "api/invite.h"
#include "api/records.h"
#include "fuzz/fuzz.h"

using namespace emberlane;
using namespace emberlane::api;

namespace {

template <class T, class Parse>
void Record(std::string_view text, ReadMode mode, Parse parse) {
  Result<T> r = parse(text, mode);
  if (!r) return;
  const std::string once = ToJSON(*r);
  Result<T> again = parse(once, ReadMode::kWhole);
  fuzz::Check(again.has_value());
  fuzz::Check(ToJSON(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t kind = in.Byte();
  const ReadMode mode = kind & 0x80 ? ReadMode::kWhole : ReadMode::kFirstValue;
  std::string_view text = in.RestText();
  switch (kind % 10) {
    case 0: Record<AddrInfo>(text, mode, [](auto t, auto m) { return ParseAddrInfo(t, m); }); break;
    case 1: Record<MemberInfo>(text, mode, [](auto t, auto m) { return ParseMemberInfo(t, m); }); break;
    case 2: Record<JoinRequest>(text, mode, [](auto t, auto m) { return ParseJoinRequest(t, m); }); break;
    case 3: Record<JoinResponse>(text, mode, [](auto t, auto m) { return ParseJoinResponse(t, m); }); break;
    case 4: Record<DirectoryResponse>(text, mode, [](auto t, auto m) { return ParseDirectoryResponse(t, m); }); break;
    case 5: Record<AnnounceRequest>(text, mode, [](auto t, auto m) { return ParseAnnounceRequest(t, m); }); break;
    case 6: Record<ExitHealth>(text, mode, [](auto t, auto m) { return ParseExitHealth(t, m); }); break;
    case 7: Record<Metrics>(text, mode, [](auto t, auto m) { return ParseMetrics(t, m); }); break;
    case 8: Record<Status>(text, mode, [](auto t, auto m) { return ParseStatus(t, m); }); break;
    case 9: {
      auto link = ParseInviteLink(text);
      if (!link) break;
      auto again = ParseInviteLink(FormatInviteLink(link->coord, link->invite));
      fuzz::Check(again.has_value() && again->coord == link->coord && again->invite == link->invite);
      break;
    }
  }
  return 0;
}
