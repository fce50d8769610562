// Invite links: "emberlane://join?coord=URL&invite=TOKEN".
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace emberlane::api {

// Query-encodes s: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte becomes "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

std::string FormatInviteLink(std::string_view coord, std::string_view invite);

struct InviteLink {
  std::string coord;
  std::string invite;
};
// Errors: the URL parser's error, "not an emberlane invite link", or
// "invite link missing coord or invite".
Result<InviteLink> ParseInviteLink(std::string_view link);

}  // namespace emberlane::api
