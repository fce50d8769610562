// Invite links and the small URL parser they need.
//
// The parser splits a URL the way common URL libraries do for absolute and
// relative references: an optional scheme, an optional "//" authority
// (user information, host and port), a path, a query and a fragment. It
// validates what it keeps (the host characters, "%" escapes in host, path
// and fragment) and leaves the query raw; the query is decoded later, piece
// by piece, skipping the pieces it cannot decode.
#include "api/invite.h"

#include "api/json.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>

namespace emberlane::api {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Mode { kHost, kZone, kPath, kUserPassword, kQueryComponent, kFragment };

// Whether byte c has to be escaped in a URL part of the given kind.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + Quote(s), ErrorKind::kInvalid); }

// Decodes the "%XX" escapes of s (and "+" as a space in a query component),
// checking the characters a host may hold.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return tl::unexpected(EscapeError(s.substr(i, 3)));
      }
      // A host may only escape non-ASCII bytes, and "%25" in an IPv6 zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return tl::unexpected(EscapeError(s.substr(i, 3)));
      }
      if (mode == Mode::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return tl::unexpected(EscapeError(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name", ErrorKind::kInvalid);
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error InvalidPort(std::string_view port) {
  return Error("invalid port " + Quote(port) + " after host", ErrorKind::kInvalid);
}

// host[:port] of an authority, with its escapes decoded.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host", ErrorKind::kInvalid);
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return tl::unexpected(InvalidPort(port));
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      EMB_TRY(a, Unescape(host.substr(0, zone), Mode::kHost));
      EMB_TRY(b, Unescape(host.substr(zone, close - zone), Mode::kZone));
      EMB_TRY(c, Unescape(host.substr(close), Mode::kHost));
      return a + b + c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return tl::unexpected(InvalidPort(port));
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The host of an authority "[userinfo@]host[:port]"; the user information
// is checked but not kept.
Result<std::string> ParseAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  EMB_TRY(host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return host;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("invalid userinfo", ErrorKind::kInvalid);
  size_t colon = userinfo.find(':');
  EMB_CHECK(Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
  if (colon != std::string_view::npos) EMB_CHECK(Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
  return host;
}

struct Url {
  std::string scheme;  // lower case
  std::string host;
  std::string raw_query;
};

// Splits off a leading "scheme:". A text that does not start with a valid
// scheme has none; a text starting with ":" is an error.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme", ErrorKind::kInvalid);
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), raw};
}

// Parses the URL without its fragment.
Result<Url> ParseReference(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("invalid control character in URL", ErrorKind::kInvalid);
    }
  }
  Url url;
  if (raw == "*") return url;
  EMB_TRY(split, SplitScheme(raw));
  for (char c : split.first) url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view rest = split.second;

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) return url;  // an opaque reference such as "mailto:x"
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon", ErrorKind::kInvalid);
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    EMB_TRY(host, ParseAuthority(authority));
    url.host = std::move(host);
  }
  EMB_CHECK(Unescape(rest, Mode::kPath));
  return url;
}

// Parses a URL; errors read `parse "TEXT": reason`.
Result<Url> ParseUrl(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view ref = raw.substr(0, hash);
  auto url = ParseReference(ref);
  if (!url) return tl::unexpected(url.error().Wrap("parse " + Quote(ref)));
  if (hash != std::string_view::npos) {
    auto frag = Unescape(raw.substr(hash + 1), Mode::kFragment);
    if (!frag) return tl::unexpected(frag.error().Wrap("parse " + Quote(raw)));
  }
  return url;
}

// Decodes a query into its values, keeping the first value of each key.
// Pieces holding ";" and pieces with a malformed escape are skipped.
std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto key = Unescape(raw_key, Mode::kQueryComponent);
    auto value = Unescape(raw_value, Mode::kQueryComponent);
    if (!key || !value) continue;
    values.emplace(std::move(*key), std::move(*value));  // keeps an earlier value
  }
  return values;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xf]);
    }
  }
  return out;
}

std::string FormatInviteLink(std::string_view coord, std::string_view invite) {
  return "emberlane://join?coord=" + QueryEscape(coord) + "&invite=" + QueryEscape(invite);
}

Result<InviteLink> ParseInviteLink(std::string_view link) {
  EMB_TRY(url, ParseUrl(link));
  if (url.scheme != "emberlane" || url.host != "join") {
    return Fail("not an emberlane invite link", ErrorKind::kInvalid);
  }
  auto values = ParseQuery(url.raw_query);
  InviteLink out;
  if (auto it = values.find("coord"); it != values.end()) out.coord = it->second;
  if (auto it = values.find("invite"); it != values.end()) out.invite = it->second;
  if (out.coord.empty() || out.invite.empty()) {
    return Fail("invite link missing coord or invite", ErrorKind::kInvalid);
  }
  return out;
}

}  // namespace emberlane::api
