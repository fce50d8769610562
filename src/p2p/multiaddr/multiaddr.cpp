/*
 * Converts multiaddresses between text, binary and a list of parsed components, driven by one
 * protocol table that gives the code, name, value size and value format of a protocol. Parse and
 * FromBytes cut their input into raw values, and both pass each value through MakeComponent, where
 * ValueToText checks it and produces its canonical text. FromComponents then joins the accepted
 * components and rebuilds the binary form from them. The editing methods cut or extend a component
 * list and return a new address, leaving the original as it was. FromTcpEndpoint and ForPeer write
 * bytes and hand them to FromBytes, so their input meets the same checks.
 */
#include "p2p/multiaddr/multiaddr.h"

#include <arpa/inet.h>

#include <algorithm>

#include "p2p/crypto/multibase.h"
#include "p2p/crypto/multihash.h"
#include "p2p/crypto/varint.h"

namespace emberlane::p2p {
namespace {

// How a protocol's value is written in text and checked in binary.
enum class Kind {
  kNone,      // no value
  kIp4,       // 4 bytes, dotted decimal
  kIp6,       // 16 bytes, RFC 5952 text
  kPort,      // 2 bytes big-endian, decimal
  kUint8,     // 1 byte, decimal
  kName,      // length-prefixed text without '/' (DNS names, SNI, IPv6 zone)
  kPath,      // length-prefixed absolute path; takes the rest of the text
  kPeerId,    // length-prefixed multihash; text base58btc (or CIDv1 on input)
  kCerthash,  // length-prefixed multihash; text multibase (base64url on output)
};

// Negative, so it can't equal a real size. Code must test for it before converting a size to
// size_t.
constexpr int kVariable = -1;

struct Protocol {
  uint32_t code;
  std::string_view name;
  int size;  // value bytes, or kVariable for a uvarint length prefix
  Kind kind;
};

// size and kind of a row must agree: FromBytes cuts size bytes, and ValueToText then indexes them
// according to kind without checking the length. The names are string literals, so the views that
// components keep of them stay valid for the life of the program.
constexpr Protocol kProtocols[] = {
    {ma::kIp4, "ip4", 4, Kind::kIp4},
    {ma::kTcp, "tcp", 2, Kind::kPort},
    {ma::kUdp, "udp", 2, Kind::kPort},
    {ma::kDccp, "dccp", 2, Kind::kPort},
    {ma::kIp6, "ip6", 16, Kind::kIp6},
    {ma::kIp6Zone, "ip6zone", kVariable, Kind::kName},
    {ma::kIpCidr, "ipcidr", 1, Kind::kUint8},
    {ma::kDns, "dns", kVariable, Kind::kName},
    {ma::kDns4, "dns4", kVariable, Kind::kName},
    {ma::kDns6, "dns6", kVariable, Kind::kName},
    {ma::kDnsAddr, "dnsaddr", kVariable, Kind::kName},
    {ma::kSctp, "sctp", 2, Kind::kPort},
    {ma::kUdt, "udt", 0, Kind::kNone},
    {ma::kUtp, "utp", 0, Kind::kNone},
    {ma::kUnix, "unix", kVariable, Kind::kPath},
    {ma::kP2p, "p2p", kVariable, Kind::kPeerId},
    {ma::kTls, "tls", 0, Kind::kNone},
    {ma::kSni, "sni", kVariable, Kind::kName},
    {ma::kNoise, "noise", 0, Kind::kNone},
    {ma::kQuic, "quic", 0, Kind::kNone},
    {ma::kQuicV1, "quic-v1", 0, Kind::kNone},
    {ma::kWebtransport, "webtransport", 0, Kind::kNone},
    {ma::kCerthash, "certhash", kVariable, Kind::kCerthash},
    {ma::kHttp, "http", 0, Kind::kNone},
    {ma::kHttps, "https", 0, Kind::kNone},
    {ma::kWs, "ws", 0, Kind::kNone},
    {ma::kWss, "wss", 0, Kind::kNone},
    {ma::kP2pWebsocketStar, "p2p-websocket-star", 0, Kind::kNone},
    {ma::kP2pStardust, "p2p-stardust", 0, Kind::kNone},
    {ma::kP2pWebrtcStar, "p2p-webrtc-star", 0, Kind::kNone},
    {ma::kP2pWebrtcDirect, "p2p-webrtc-direct", 0, Kind::kNone},
    {ma::kWebrtcDirect, "webrtc-direct", 0, Kind::kNone},
    {ma::kWebrtc, "webrtc", 0, Kind::kNone},
    {ma::kP2pCircuit, "p2p-circuit", 0, Kind::kNone},
};

// Takes the full 64 bits of a decoded varint, so a code above the 32-bit range is unknown rather
// than truncated to a known one: 2^32 + 4 does not match ip4.
const Protocol* ByCode(uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

const Protocol* ByName(std::string_view name) {
  // Components take their name from the table row, so an address read with /ipfs prints with /p2p.
  if (name == "ipfs") return ByCode(ma::kP2p);  // the old name of /p2p
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

tl::unexpected<Error> Invalid(std::string message) {
  return Fail(std::move(message), ErrorKind::kInvalid);
}

// Text for error messages: bounded and printable.
std::string Shown(std::string_view s) {
  std::string out(s.substr(0, 80));
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // replaced as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (s.size() > 80) out += "...";
  return out;
}

// Accepts digits only, with no sign or spaces, and leaves out untouched on failure. Leading zeros
// pass: "0080" as a port gives 80, and the canonical text is then "80".
bool ParseDecimal(std::string_view s, uint32_t max, uint32_t& out) {
  // Ten digits are enough for any uint32_t and can't overflow the 64-bit sum, so the range check
  // can wait until after the loop.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Dotted decimal, exactly four parts, no leading zeros (so "010.0.0.1",
// which some parsers read as octal, is refused rather than guessed at).
bool ParseIp4(std::string_view s, Bytes& out) {
  out.clear();
  for (int i = 0; i < 4; ++i) {
    size_t dot = s.find('.');
    // The fourth part takes all that is left, so a fifth number is refused: "1.2.3.4.5" leaves
    // "4.5", and ParseDecimal stops at the dot.
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return false;
    uint32_t v = 0;
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0') || !ParseDecimal(part, 255, v)) {
      return false;
    }
    out.push_back(static_cast<uint8_t>(v));
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

std::string Ip4Text(ByteSpan b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

bool ParseIp6(std::string_view s, Bytes& out) {
  if (s.size() > INET6_ADDRSTRLEN) return false;
  std::string z(s);  // inet_pton needs a terminated string
  // inet_pton writes 16 bytes straight into the buffer, so it must have its full size before the
  // call.
  out.assign(16, 0);
  return inet_pton(AF_INET6, z.c_str(), out.data()) == 1;
}

std::string Ip6Text(ByteSpan b) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, b.data(), buf, sizeof(buf)) == nullptr) return {};
  return buf;
}

// The binary value of a component from its text; errors are the cause only.
Result<Bytes> ValueFromText(const Protocol& p, std::string_view text) {
  Bytes out;
  switch (p.kind) {
    case Kind::kNone:
      return out;
    case Kind::kIp4:
      if (!ParseIp4(text, out)) return Invalid("invalid IPv4 address \"" + Shown(text) + "\"");
      return out;
    case Kind::kIp6:
      if (!ParseIp6(text, out)) return Invalid("invalid IPv6 address \"" + Shown(text) + "\"");
      return out;
    case Kind::kPort: {
      uint32_t v = 0;
      if (!ParseDecimal(text, 65535, v)) return Invalid("invalid port \"" + Shown(text) + "\"");
      // High byte first: 4001 is 0x0FA1 and becomes 0x0F, 0xA1.
      return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    }
    case Kind::kUint8: {
      uint32_t v = 0;
      if (!ParseDecimal(text, 255, v)) return Invalid("invalid value \"" + Shown(text) + "\"");
      return Bytes{static_cast<uint8_t>(v)};
    }
    case Kind::kName:
    case Kind::kPath:
      if (text.empty()) return Invalid("empty value");
      return Bytes(text.begin(), text.end());
    case Kind::kPeerId: {
      auto id = PeerId::Decode(text);
      if (!id) return Invalid("invalid peer id \"" + Shown(text) + "\": " + id.error().message());
      return id->bytes();
    }
    case Kind::kCerthash: {
      // Only the multibase layer is undone here. That the bytes form a multihash is checked when
      // MakeComponent calls ValueToText.
      auto mh = multibase::Decode(text);
      if (!mh) return Invalid("invalid certhash \"" + Shown(text) + "\": " + mh.error().message());
      return std::move(*mh);
    }
  }
  return Invalid("unsupported protocol");
}

// The canonical text of a binary value, after checking it is well formed.
Result<std::string> ValueToText(const Protocol& p, ByteSpan raw) {
  switch (p.kind) {
    case Kind::kNone:
      return std::string();
    case Kind::kIp4:
      return Ip4Text(raw);
    case Kind::kIp6:
      return Ip6Text(raw);
    case Kind::kPort:
      // Indexing relies on the caller having cut exactly the size in the table: two bytes here,
      // one for kUint8 and four for kIp4.
      return std::to_string((uint32_t{raw[0]} << 8) | raw[1]);
    case Kind::kUint8:
      return std::to_string(raw[0]);
    case Kind::kName:
      // A '/' would make the text form ambiguous.
      if (raw.empty()) return Invalid("empty value");
      // Only binary input can bring a '/' this far, since Parse ends a name value at the next
      // slash.
      if (std::find(raw.begin(), raw.end(), '/') != raw.end()) {
        return Invalid("value \"" + Shown(AsString(raw)) + "\" contains '/'");
      }
      return std::string(AsString(raw));
    case Kind::kPath:
      if (raw.empty() || raw[0] != '/') {
        return Invalid("path \"" + Shown(AsString(raw)) + "\" is not absolute");
      }
      return std::string(AsString(raw));
    case Kind::kPeerId: {
      auto id = PeerId::FromBytes(raw);
      if (!id) return Invalid("invalid peer id: " + id.error().message());
      return id->ToString();
    }
    case Kind::kCerthash: {
      auto mh = multihash::Decode(raw);
      if (!mh) return Invalid("invalid certhash: " + mh.error().message());
      return multibase::Encode(multibase::Encoding::kBase64Url, raw);
    }
  }
  return Invalid("unsupported protocol");
}

void AppendComponent(Bytes& out, const MultiaddrComponent& c) {
  AppendUvarint(out, c.code);
  // ByCode is not null here because components are built from table rows. Fixed-size values get no
  // length prefix, as the reader knows their size from the code.
  if (ByCode(c.code)->size == kVariable) AppendUvarint(out, c.raw.size());
  out.insert(out.end(), c.raw.begin(), c.raw.end());
}

Result<MultiaddrComponent> MakeComponent(const Protocol& p, Bytes raw) {
  // The text must be made before raw is moved into the component. This call is also the validation
  // of the value, so a component should not be built without it.
  EMB_TRY(text, ValueToText(p, raw));
  return MultiaddrComponent{p.code, p.name, std::move(text), std::move(raw)};
}

}  // namespace

std::string_view MultiaddrProtocolName(uint32_t code) {
  const Protocol* p = ByCode(code);
  return p ? p->name : std::string_view();
}

// Does no checking: components must come from MakeComponent or from an existing address. The bytes
// are written before the vector is moved away, and both members then describe the same address.
Multiaddr Multiaddr::FromComponents(std::vector<MultiaddrComponent> components) {
  Multiaddr m;
  for (const auto& c : components) AppendComponent(m.bytes_, c);
  m.components_ = std::move(components);
  return m;
}

Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  auto fail = [&](const std::string& cause) {
    return Invalid("invalid multiaddr \"" + Shown(text) + "\": " + cause);
  };
  if (text.empty() || text[0] != '/') return fail("must begin with '/'");
  std::vector<MultiaddrComponent> comps;
  size_t pos = 1;
  while (pos < text.size()) {
    size_t slash = text.find('/', pos);
    std::string_view name = text.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (name.empty()) return fail("empty protocol name");
    const Protocol* p = ByName(name);
    if (p == nullptr) return fail("unknown protocol \"" + Shown(name) + "\"");
    std::string_view value;
    if (p->size == 0) {
      pos = slash == std::string_view::npos ? text.size() : slash + 1;
    } else {
      // This catches a name at the very end, as in "/tcp". With "/tcp/" the value is empty
      // instead, and ValueFromText refuses it.
      if (slash == std::string_view::npos) return fail(std::string(p->name) + ": missing value");
      if (p->kind == Kind::kPath) {
        // The path keeps its leading '/': "/unix/tmp/s" is the path "/tmp/s".
        value = text.substr(slash);
        // A lone '/' after the name counts as no path at all.
        if (value.size() < 2) return fail(std::string(p->name) + ": missing value");
        pos = text.size();
      } else {
        size_t end = text.find('/', slash + 1);
        value = text.substr(slash + 1, end == std::string_view::npos ? end : end - slash - 1);
        pos = end == std::string_view::npos ? text.size() : end + 1;
      }
    }
    auto raw = ValueFromText(*p, value);
    if (!raw) return fail(std::string(p->name) + ": " + raw.error().message());
    auto c = MakeComponent(*p, std::move(*raw));
    if (!c) return fail(std::string(p->name) + ": " + c.error().message());
    comps.push_back(std::move(*c));
  }
  // Reached with nothing collected for the text "/", where the loop never runs.
  if (comps.empty()) return fail("no components");
  return FromComponents(std::move(comps));
}

Result<Multiaddr> Multiaddr::FromBytes(ByteSpan bytes) {
  auto fail = [](const std::string& cause) { return Invalid("invalid multiaddr bytes: " + cause); };
  auto varint_error = [](VarintStatus s) {
    return s == VarintStatus::kNeedMore   ? "truncated varint"
           : s == VarintStatus::kOverflow ? "varint too long"
                                          : "varint not minimally encoded";
  };
  if (bytes.empty()) return fail("empty");
  std::vector<MultiaddrComponent> comps;
  size_t pos = 0;
  while (pos < bytes.size()) {
    VarintResult code = ReadUvarint(bytes.subspan(pos));
    if (code.status != VarintStatus::kOk) {
      return fail(std::string("protocol code: ") + varint_error(code.status));
    }
    const Protocol* p = ByCode(code.value);
    if (p == nullptr) return fail("unknown protocol code " + std::to_string(code.value));
    pos += code.consumed;
    size_t size = 0;
    if (p->size == kVariable) {
      VarintResult len = ReadUvarint(bytes.subspan(pos));
      if (len.status != VarintStatus::kOk) {
        return fail(std::string(p->name) + ": value length: " + varint_error(len.status));
      }
      pos += len.consumed;
      // Compared with the bytes that remain instead of adding to pos, so a huge length can't wrap
      // around. After this check the cast to size_t loses nothing.
      if (len.value > bytes.size() - pos) return fail(std::string(p->name) + ": value truncated");
      size = static_cast<size_t>(len.value);
    } else {
      size = static_cast<size_t>(p->size);
      if (size > bytes.size() - pos) return fail(std::string(p->name) + ": value truncated");
    }
    ByteSpan raw = bytes.subspan(pos, size);
    pos += size;
    // A path runs to the end of the text form, so nothing may follow it.
    if (p->kind == Kind::kPath && pos != bytes.size()) {
      return fail(std::string(p->name) + ": path must be the last component");
    }
    auto c = MakeComponent(*p, Bytes(raw.begin(), raw.end()));
    if (!c) return fail(std::string(p->name) + ": " + c.error().message());
    comps.push_back(std::move(*c));
  }
  return FromComponents(std::move(comps));
}

// The length of ip decides between ip4 and ip6; the ipv6 flag and the host text are not consulted.
// A zone is accepted only with 16 bytes and is written before the address, the order ToTcpEndpoint
// expects.
Result<Multiaddr> Multiaddr::FromTcpEndpoint(const TcpEndpoint& ep) {
  Bytes out;
  if (ep.ip.size() == 4 && ep.zone.empty()) {
    AppendUvarint(out, ma::kIp4);
  } else if (ep.ip.size() == 16) {
    if (!ep.zone.empty()) {
      AppendUvarint(out, ma::kIp6Zone);
      AppendUvarint(out, ep.zone.size());
      out.insert(out.end(), ep.zone.begin(), ep.zone.end());
    }
    AppendUvarint(out, ma::kIp6);
  } else {
    return Invalid("tcp endpoint: IP address of " + std::to_string(ep.ip.size()) + " bytes" +
                   (ep.zone.empty() ? "" : " with a zone"));
  }
  out.insert(out.end(), ep.ip.begin(), ep.ip.end());
  AppendUvarint(out, ma::kTcp);
  out.push_back(static_cast<uint8_t>(ep.port >> 8));
  out.push_back(static_cast<uint8_t>(ep.port));
  // Parsing the bytes just written fills in the components and applies the usual checks, so a zone
  // containing '/' is refused here.
  return FromBytes(out);
}

Result<Multiaddr> Multiaddr::ForPeer(const PeerId& id) {
  Bytes out;
  AppendUvarint(out, ma::kP2p);
  AppendUvarint(out, id.bytes().size());
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  return FromBytes(out);
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& c : components_) {
    out.append("/").append(c.name);
    if (ByCode(c.code)->kind == Kind::kPath) {
      out.append(c.value);  // begins with '/'
    } else if (ByCode(c.code)->size != 0) {
      // kVariable is not 0 either, so variable-size values are printed by this branch too.
      out.append("/").append(c.value);
    }
  }
  return out;
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& inner) const {
  std::vector<MultiaddrComponent> comps = components_;
  comps.insert(comps.end(), inner.components_.begin(), inner.components_.end());
  return FromComponents(std::move(comps));
}

Multiaddr Multiaddr::Decapsulate(const Multiaddr& inner) const {
  const auto& in = inner.components_;
  if (in.empty() || in.size() > components_.size()) return *this;
  // Tries start positions from the last possible one down to 0, so the last match wins. With three
  // components and one in inner, i is 2, 1, then 0. A match at 0 leaves the empty address.
  for (size_t i = components_.size() - in.size() + 1; i-- > 0;) {
    if (std::equal(in.begin(), in.end(), components_.begin() + static_cast<ptrdiff_t>(i))) {
      return FromComponents({components_.begin(), components_.begin() + static_cast<ptrdiff_t>(i)});
    }
  }
  return *this;
}

// Cuts the matching component and all that follow it. When the match is the first component, the
// result is the empty address.
Multiaddr Multiaddr::DecapsulateCode(uint32_t code) const {
  for (size_t i = components_.size(); i-- > 0;) {
    if (components_[i].code == code) {
      return FromComponents({components_.begin(), components_.begin() + static_cast<ptrdiff_t>(i)});
    }
  }
  return *this;
}

bool Multiaddr::HasProtocol(uint32_t code) const {
  return std::any_of(components_.begin(), components_.end(),
                     [code](const MultiaddrComponent& c) { return c.code == code; });
}

std::optional<std::string> Multiaddr::ValueForProtocol(uint32_t code) const {
  for (const auto& c : components_) {
    // A protocol without a value yields an empty string, not nullopt, so the caller can still tell
    // that it is present.
    if (c.code == code) return c.value;
  }
  return std::nullopt;
}

std::optional<PeerId> Multiaddr::GetPeerId() const {
  // Only the last component counts: /p2p/A/p2p-circuit has no peer ID here, and
  // /p2p/A/p2p-circuit/p2p/B gives B.
  if (components_.empty() || components_.back().code != ma::kP2p) return std::nullopt;
  auto id = PeerId::FromBytes(components_.back().raw);
  if (!id) return std::nullopt;  // cannot happen: checked when the address was made
  return std::move(*id);
}

Multiaddr Multiaddr::WithoutPeerId() const {
  if (components_.empty() || components_.back().code != ma::kP2p) return *this;
  // An address that is nothing but /p2p/<id> becomes the empty address.
  return FromComponents({components_.begin(), components_.end() - 1});
}

Result<Multiaddr> Multiaddr::WithPeerId(const PeerId& id) const {
  if (!components_.empty() && components_.back().code == ma::kP2p) {
    // The binary IDs are compared, so the text encoding an ID was read from makes no difference.
    if (components_.back().raw == id.bytes()) return *this;
    return Invalid("multiaddr " + ToString() + " names another peer than " + id.ToString());
  }
  EMB_TRY(p2p, ForPeer(id));
  return Encapsulate(p2p);
}

// Moves i over the components in their required order, and each step must match before the next is
// read. A trailing peer ID is accepted but not returned; callers that need it use GetPeerId.
Result<TcpEndpoint> Multiaddr::ToTcpEndpoint() const {
  auto fail = [this] { return Invalid("not a TCP address: " + ToString()); };
  TcpEndpoint ep;
  size_t i = 0;
  const auto& c = components_;
  if (i < c.size() && c[i].code == ma::kIp6Zone) ep.zone = c[i++].value;
  if (i >= c.size()) return fail();
  // An empty zone value is never accepted into an address, so an empty ep.zone means there was no
  // /ip6zone. A zone followed by ip4 therefore fails.
  if (c[i].code == ma::kIp4 && ep.zone.empty()) {
    ep.ipv6 = false;
  } else if (c[i].code == ma::kIp6) {
    ep.ipv6 = true;
  } else {
    return fail();
  }
  ep.ip = c[i].raw;
  ep.host = c[i].value;
  ++i;
  if (i >= c.size() || c[i].code != ma::kTcp) return fail();
  // A tcp component holds exactly two bytes, so both indexes are valid: 0x0F, 0xA1 gives 15 * 256
  // + 161 = 4001.
  ep.port = static_cast<uint16_t>((c[i].raw[0] << 8) | c[i].raw[1]);
  ++i;
  if (i < c.size() && c[i].code == ma::kP2p) ++i;
  if (i != c.size()) return fail();
  return ep;
}

}  // namespace emberlane::p2p
