/*
 * Runs the multistream-select dialer and listener as in-memory state machines: received bytes go
 * in through Feed, and a step comes back with bytes to write, a done flag, the agreed protocol and
 * the bytes left over for it. Scripted input goes through Splits, which shows that the outcome
 * does not depend on how a transport cuts the stream. Drive feeds one machine from such a script,
 * while Connect carries bytes between a dialer and a listener until both fall silent. A dialer's
 * Start comes before its first Feed, as it yields the opening bytes. Machines and readers keep
 * state between calls, so each split gets a new one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/multistream/message.h"
#include "p2p/multistream/negotiator.h"

namespace emberlane::p2p::multistream {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Dereferences the decode result unchecked, so the argument must be well-formed hex.
Bytes Hex(std::string_view h) { return *HexDecode(h); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Msg(std::string_view m) { return EncodeMessage(m); }

// Ways to deliver one byte string: whole, cut once at every offset, and one
// byte at a time.
std::vector<std::vector<Bytes>> Splits(const Bytes& in) {
  std::vector<std::vector<Bytes>> out;
  out.push_back({in});
  // The bound is inclusive, so the first and last cuts deliver an empty part, which a reader or
  // machine has to accept without changing its result. A 3-byte input gives 6 deliveries: one
  // whole, four cuts (0 to 3) and one bytewise.
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    out.push_back({Bytes(in.begin(), in.begin() + cut), Bytes(in.begin() + cut, in.end())});
  }
  std::vector<Bytes> single;
  for (uint8_t b : in) single.push_back({b});
  out.push_back(single);
  return out;
}

// A frame is a varint length, the text and a newline, and the length counts the newline: "/noise"
// is 6 bytes, so its prefix is 07 and its last byte 0a.
TEST(MultistreamMessage, EncodesKnownFrames) {
  EXPECT_EQ(HexEncode(Msg(kProtocolId)), "132f6d756c746973747265616d2f312e302e300a");
  EXPECT_EQ(HexEncode(Msg("/noise")), "072f6e6f6973650a");
  EXPECT_EQ(HexEncode(Msg("/yamux/1.0.0")), "0d2f79616d75782f312e302e300a");
  EXPECT_EQ(HexEncode(Msg(kNotAvailable)), "036e610a");
  EXPECT_EQ(HexEncode(Msg(kList)), "036c730a");
  // 199 bytes + newline = 200 = c8 01: the prefix takes two bytes.
  Bytes long_msg = Msg(std::string(199, 'a'));
  // Two prefix bytes plus the 200 they announce. The low seven bits of c8 are 72, and 01 adds 1 *
  // 128, which makes 200.
  EXPECT_EQ(long_msg.size(), 202u);
  EXPECT_EQ(long_msg[0], 0xc8);
  EXPECT_EQ(long_msg[1], 0x01);
}

TEST(MultistreamMessage, ValidatesProtocolIds) {
  EXPECT_TRUE(ValidateProtocolId("/noise"));
  // The newline counts towards the limit, so the longest usable ID is one byte shorter than the
  // longest message.
  EXPECT_TRUE(ValidateProtocolId(std::string(kMaxMessageLen - 1, 'x')));
  EXPECT_FALSE(ValidateProtocolId(std::string(kMaxMessageLen, 'x')));
  EXPECT_FALSE(ValidateProtocolId(""));
  // A newline inside an ID would be confused with the one that ends the message.
  EXPECT_FALSE(ValidateProtocolId("/a\n/b"));
}

TEST(MultistreamMessage, ReaderHandlesEverySplit) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<std::string> messages;  // expected, in order
    bool error;                         // reading ends in an error
    // Counts the prefix as well as the body, because the reader keeps an incomplete message whole:
    // 03 6e 61 leaves 3. In the HTTP case 'H' is 0x48, a length of 72, so all 28 bytes stay
    // buffered while the reader waits for more, and no error is raised at this level.
    size_t left = 0;                    // bytes left buffered when no error
  } cases[] = {
      {"one", Msg("na"), {"na"}, false},
      {"two", Cat({Msg(kProtocolId), Msg("/noise")}), {std::string(kProtocolId), "/noise"}, false},
      {"partial body", Hex("036e61"), {}, false, 3},
      {"partial prefix", Cat({Msg("na"), Hex("c8")}), {"na"}, false, 1},
      {"message then partial", Cat({Msg("/a"), Hex("05")}), {"/a"}, false, 1},
      {"empty protocol", Hex("010a"), {""}, false},
      {"largest", Msg(std::string(kMaxMessageLen - 1, 'p')), {std::string(kMaxMessageLen - 1, 'p')}, false},
      // 1025 announced: refused from the prefix alone, before any body.
      {"oversized", Hex("8108"), {}, true},
      {"oversized after a message", Cat({Msg("na"), Hex("ffff03")}), {"na"}, true},
      {"missing newline", Hex("036e6161"), {}, true},
      {"zero length", Hex("00"), {}, true},
      {"non-minimal prefix", Hex("83006e610a"), {}, true},
      {"prefix too long", Hex("ffffffffffffffffff01"), {}, true},
      {"http response", B("HTTP/1.1 400 Bad Request\r\n\r\n"), {}, false, 28},
  };
  for (const auto& c : cases) {
    for (const auto& parts : Splits(c.input)) {
      MessageReader reader;
      std::vector<std::string> got;
      bool failed = false;
      for (const auto& part : parts) {
        reader.Append(part);
        // One part can complete several messages, so the reader is drained before the next part is
        // appended.
        for (;;) {
          auto m = reader.Next();
          if (!m) {
            EXPECT_TRUE(m.error().is(ErrorKind::kInvalid)) << c.name;
            failed = true;
            break;
          }
          // An empty optional means more bytes are needed. The test is on the optional and not on
          // the text, since the frame 01 0a is a complete message with empty text.
          if (!*m) break;
          got.push_back(**m);
        }
        if (failed) break;
      }
      // Messages ahead of a bad frame must still come out: "na" followed by ff ff 03 (65535
      // announced) yields "na" first and the error on the next call.
      EXPECT_EQ(got, c.messages) << c.name << " in " << parts.size() << " parts";
      EXPECT_EQ(failed, c.error) << c.name << " in " << parts.size() << " parts";
      if (!c.error) {
        EXPECT_EQ(reader.buffered(), c.left) << c.name;
      }
    }
  }
}

// What a state machine did with a whole input: everything it asked to write,
// how it ended, and the bytes that belong to the application afterwards
// (leftover plus anything fed after it finished).
struct Outcome {
  Bytes output;
  bool done = false;
  std::string protocol;
  Bytes app;
  std::optional<ErrorKind> error;
};

// Feeds the parts in order until the machine finishes or fails. The initial bytes are what it
// wrote before any input, such as a dialer's Start output. A failing Feed returns no output of its
// own, so after an error the collected output holds just what earlier steps produced.
template <class Machine>
Outcome Drive(Machine& m, const std::vector<Bytes>& parts, Bytes initial = {}) {
  Outcome r;
  r.output = std::move(initial);
  for (const auto& part : parts) {
    // A finished machine is not fed again; later parts already belong to the agreed protocol. If
    // "xyz" behind the echo is cut after "x", then "x" arrives as leftover and "yz" is added here,
    // so the joined bytes are the same for every cut.
    if (r.done) {
      r.app.insert(r.app.end(), part.begin(), part.end());
      continue;
    }
    auto step = m.Feed(part);
    if (!step) {
      r.error = step.error().kind();
      return r;
    }
    r.output.insert(r.output.end(), step->output.begin(), step->output.end());
    if (step->done) {
      r.done = true;
      r.protocol = step->protocol;
      r.app = step->leftover;
    }
  }
  return r;
}

Bytes Repeat(const Bytes& b, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(MultistreamListener, AnswersScriptedDialersAtEverySplit) {
  const Bytes hdr = Msg(kProtocolId);
  const Bytes na = Msg(kNotAvailable);
  // Read as a length prefix, the leading 00 would be a zero-length message, which the reader
  // refuses. The case therefore passes only if the listener stops parsing right behind the
  // accepted proposal.
  const Bytes frame = Hex("00050068656c6c6f");  // application bytes, zeros included
  struct Case {
    const char* name;
    Bytes input;  // everything the dialer sends
    Bytes output;  // everything we expect to write (checked on success)
    std::string protocol;
    Bytes app;
    std::optional<ErrorKind> error = std::nullopt;
  } cases[] = {
      {"lazy proposal with data behind it", Cat({hdr, Msg("/noise"), frame}),
       Cat({hdr, Msg("/noise")}), "/noise", frame},
      {"second proposal after na", Cat({hdr, Msg("/tls/1.0.0"), Msg("/noise")}),
       Cat({hdr, na, Msg("/noise")}), "/noise", {}},
      {"ls is answered with na", Cat({hdr, Msg(kList), Msg("/yamux/1.0.0")}),
       Cat({hdr, na, Msg("/yamux/1.0.0")}), "/yamux/1.0.0", {}},
      {"repeated header and empty id are not protocols", Cat({hdr, hdr, Msg(""), Msg("/noise")}),
       Cat({hdr, na, na, Msg("/noise")}), "/noise", {}},
      {"32 refusals are allowed", Cat({hdr, Repeat(Msg("/x"), 32), Msg("/noise")}),
       Cat({hdr, Repeat(na, 32), Msg("/noise")}), "/noise", {}},
      {"33rd refusal ends it", Cat({hdr, Repeat(Msg("/x"), 33), Msg("/noise")}), {}, "", {},
       ErrorKind::kRefused},
      {"http instead of a header", B("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), {}, "", {},
       ErrorKind::kInvalid},
      {"other multistream version", Cat({Msg("/multistream/2.0.0"), Msg("/noise")}), {}, "", {},
       ErrorKind::kInvalid},
      {"proposal without header", Msg("/noise"), {}, "", {}, ErrorKind::kInvalid},
      {"oversized proposal", Cat({hdr, Msg(std::string(kMaxMessageLen, 'a'))}), {}, "", {},
       ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    for (const auto& parts : Splits(c.input)) {
      auto listener = Listener::ForProtocols({"/noise", "/yamux/1.0.0"});
      Outcome r = Drive(listener, parts);
      std::string where = std::string(c.name) + " in " + std::to_string(parts.size()) + " parts";
      EXPECT_EQ(r.error, c.error) << where;
      // Output is not compared for failures because it depends on the cut: fed whole, the failing
      // step hides the header reply, while a cut behind the header lets that reply out first.
      if (c.error) continue;
      EXPECT_TRUE(r.done) << where;
      EXPECT_EQ(HexEncode(r.output), HexEncode(c.output)) << where;
      EXPECT_EQ(r.protocol, c.protocol) << where;
      EXPECT_EQ(r.app, c.app) << where;
    }
  }
}

// The listener has to answer the header before it sees a proposal. A dialer that is not lazy sends
// its header and then waits, so a listener that also waited would leave both sides stuck.
TEST(MultistreamListener, SendsHeaderAloneToAWaitingDialer) {
  auto listener = Listener::ForProtocols({"/noise"});
  auto step = listener.Feed(Msg(kProtocolId));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->output, Msg(kProtocolId));
  EXPECT_FALSE(step->done);
}

// An answer is matched against the proposal in flight and not against the whole list: with /a and
// /b to offer, an echo of /b while /a is outstanding is invalid. A refusal moves the dialer on to
// its next ID, and it fails with kRefused once the list is used up.
TEST(MultistreamDialer, HandlesScriptedListenersAtEverySplit) {
  const Bytes hdr = Msg(kProtocolId);
  const Bytes na = Msg(kNotAvailable);
  struct Case {
    const char* name;
    std::vector<std::string> protocols;
    // When true, the first proposal goes out together with the header; when false, it is held back
    // until the listener's header has arrived. The total output is the same either way.
    bool lazy;
    Bytes input;  // everything the listener sends
    Bytes output;  // everything we expect to write, Start() included
    std::string protocol;
    Bytes app;
    std::optional<ErrorKind> error = std::nullopt;
  } cases[] = {
      {"first accepted, data behind the echo", {"/noise"}, true, Cat({hdr, Msg("/noise"), B("xyz")}),
       Cat({hdr, Msg("/noise")}), "/noise", B("xyz")},
      {"second accepted", {"/tls/1.0.0", "/noise"}, true, Cat({hdr, na, Msg("/noise")}),
       Cat({hdr, Msg("/tls/1.0.0"), Msg("/noise")}), "/noise", {}},
      {"waits for the header when not lazy", {"/noise"}, false, Cat({hdr, Msg("/noise")}),
       Cat({hdr, Msg("/noise")}), "/noise", {}},
      {"none accepted", {"/a", "/b"}, true, Cat({hdr, na, na}), {}, "", {}, ErrorKind::kRefused},
      {"echo of a protocol not proposed", {"/a", "/b"}, true, Cat({hdr, Msg("/b")}), {}, "", {},
       ErrorKind::kInvalid},
      {"answer without header", {"/noise"}, true, Msg("/noise"), {}, "", {}, ErrorKind::kInvalid},
      {"garbage header", {"/noise"}, true, B("SSH-2.0-OpenSSH_9.2\r\n"), {}, "", {},
       ErrorKind::kInvalid},
      {"oversized answer", {"/noise"}, true, Cat({hdr, Hex("ff7f")}), {}, "", {},
       ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    for (const auto& parts : Splits(c.input)) {
      auto dialer = Dialer::Create(c.protocols, {.lazy = c.lazy});
      ASSERT_TRUE(dialer);
      // Start runs while the arguments are evaluated, so before the first Feed, and its bytes open
      // the recorded output.
      Outcome r = Drive(*dialer, parts, dialer->Start().output);
      std::string where = std::string(c.name) + " in " + std::to_string(parts.size()) + " parts";
      EXPECT_EQ(r.error, c.error) << where;
      if (c.error) continue;
      EXPECT_TRUE(r.done) << where;
      EXPECT_EQ(HexEncode(r.output), HexEncode(c.output)) << where;
      EXPECT_EQ(r.protocol, c.protocol) << where;
      EXPECT_EQ(r.app, c.app) << where;
    }
  }
}

TEST(MultistreamDialer, LazyStartIsOneWriteAndNonLazyWaits) {
  // Created without options, so this also pins lazy as the default.
  auto lazy = Dialer::Create({"/noise"});
  ASSERT_TRUE(lazy);
  EXPECT_EQ(lazy->Start().output, Cat({Msg(kProtocolId), Msg("/noise")}));
  EXPECT_TRUE(lazy->Start().output.empty());  // only once

  auto strict = Dialer::Create({"/noise"}, {.lazy = false});
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->Start().output, Msg(kProtocolId));
}

// Besides empty, overlong and newline-bearing IDs, the protocol's own words are refused: an echo
// of a proposed "na" could not be told from a refusal. An empty list fails too, as there would be
// nothing to propose.
TEST(MultistreamDialer, RejectsUnusableProposals) {
  std::vector<std::vector<std::string>> bad = {
      {}, {""}, {"/a\n"}, {std::string(kMaxMessageLen, 'a')}, {"na"}, {"ls"}, {std::string(kProtocolId)}};
  for (const auto& protocols : bad) {
    auto d = Dialer::Create(protocols);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(ErrorKind::kInvalid));
  }
}

TEST(MultistreamNegotiation, ForeignFirstByteFailsAtOnceAndForGood) {
  // 0x16 opens a TLS ClientHello; as a length prefix it would ask for 22
  // more bytes. The header's frame is fixed, so one byte is enough to refuse.
  auto listener = Listener::ForProtocols({"/noise"});
  auto first = listener.Feed(Hex("16"));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(ErrorKind::kInvalid));
  // This input would succeed on a new listener. It must fail here because the stream position is
  // lost after the first error.
  auto again = listener.Feed(Cat({Msg(kProtocolId), Msg("/noise")}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::kInvalid));
}

// A dialer and a listener wired to each other in memory.
struct Exchange {
  // A side that never ends keeps this failure, so a stalled negotiation cannot pass for a
  // successful one.
  Result<Step> dialer_end = Fail("not finished");
  Result<Step> listener_end = Fail("not finished");
};

// Early data is placed directly behind the dialer's opening bytes, so with a lazy dialer it
// follows the first proposal. All bytes pending for a side are delivered in a single Feed.
Exchange Connect(Dialer& dialer, Listener& listener, const Bytes& early_data = {}) {
  Exchange ex;
  Bytes to_listener = dialer.Start().output;
  to_listener.insert(to_listener.end(), early_data.begin(), early_data.end());
  Bytes to_dialer;
  bool dialer_open = true, listener_open = true;
  // The round limit matters when bytes remain for a side that has already closed: nobody takes
  // them, so the check for empty buffers at the end of the loop would never stop it.
  for (int round = 0; round < 100 && (dialer_open || listener_open); ++round) {
    if (listener_open && !to_listener.empty()) {
      auto step = listener.Feed(to_listener);
      to_listener.clear();
      // The output is forwarded even from the final step, because the listener's last echo is what
      // lets the dialer finish. It has to be copied before the step is moved into the result.
      if (step) to_dialer.insert(to_dialer.end(), step->output.begin(), step->output.end());
      if (!step || step->done) {
        listener_open = false;
        ex.listener_end = std::move(step);
      }
    }
    if (dialer_open && !to_dialer.empty()) {
      auto step = dialer.Feed(to_dialer);
      to_dialer.clear();
      if (step) to_listener.insert(to_listener.end(), step->output.begin(), step->output.end());
      if (!step || step->done) {
        dialer_open = false;
        ex.dialer_end = std::move(step);
      }
    }
    if (to_listener.empty() && to_dialer.empty()) break;  // nobody has anything to say
  }
  return ex;
}

TEST(MultistreamNegotiation, DialerAgainstListener) {
  struct Case {
    const char* name;
    std::vector<std::string> proposals;
    bool lazy;
    std::vector<std::string> supported;
    std::string agreed;  // empty: negotiation fails
  } cases[] = {
      {"first accepted", {"/noise", "/tls/1.0.0"}, true, {"/tls/1.0.0", "/noise"}, "/noise"},
      {"second accepted after na", {"/tls/1.0.0", "/noise"}, true, {"/noise"}, "/noise"},
      {"second accepted, not lazy", {"/tls/1.0.0", "/noise"}, false, {"/noise"}, "/noise"},
      {"none accepted", {"/mplex/6.7.0", "/tls/1.0.0"}, true, {"/noise"}, ""},
  };
  for (const auto& c : cases) {
    auto dialer = Dialer::Create(c.proposals, {.lazy = c.lazy});
    ASSERT_TRUE(dialer);
    auto listener = Listener::ForProtocols(c.supported);
    Exchange ex = Connect(*dialer, listener);
    if (c.agreed.empty()) {
      ASSERT_FALSE(ex.dialer_end) << c.name;
      EXPECT_TRUE(ex.dialer_end.error().is(ErrorKind::kRefused)) << c.name;
      // After the last na the dialer fails without sending anything more, so the listener is still
      // waiting for a proposal.
      EXPECT_FALSE(listener.done()) << c.name;
      continue;
    }
    ASSERT_TRUE(ex.dialer_end) << c.name << ": " << ex.dialer_end.error().message();
    ASSERT_TRUE(ex.listener_end) << c.name << ": " << ex.listener_end.error().message();
    EXPECT_EQ(ex.dialer_end->protocol, c.agreed) << c.name;
    EXPECT_EQ(ex.listener_end->protocol, c.agreed) << c.name;
    EXPECT_TRUE(ex.dialer_end->leftover.empty()) << c.name;
    EXPECT_TRUE(ex.listener_end->leftover.empty()) << c.name;
  }
}

TEST(MultistreamNegotiation, EarlyDataReachesTheListenerProtocol) {
  auto dialer = Dialer::Create({"/ipfs/ping/1.0.0"});
  ASSERT_TRUE(dialer);
  auto listener = Listener::ForProtocols({"/ipfs/ping/1.0.0"});
  // The lazy dialer puts header, proposal and these 32 bytes into one delivery, and the listener
  // must hand them back untouched as leftover.
  Bytes ping(32, 0xab);
  Exchange ex = Connect(*dialer, listener, ping);
  ASSERT_TRUE(ex.listener_end);
  EXPECT_EQ(ex.listener_end->leftover, ping);
  ASSERT_TRUE(ex.dialer_end);
  EXPECT_EQ(ex.dialer_end->protocol, "/ipfs/ping/1.0.0");
}

TEST(MultistreamNegotiation, OversizedProposalIsRefusedByTheListener) {
  // The dialer allows longer IDs than the listener reads.
  std::string long_id = "/" + std::string(1200, 'x');
  // The ID is 1201 bytes, 1202 with its newline: within the 4096 set here but above the listener's
  // default limit.
  auto dialer = Dialer::Create({long_id}, {.max_message_len = 4096});
  ASSERT_TRUE(dialer);
  auto listener = Listener::ForProtocols({long_id});
  Exchange ex = Connect(*dialer, listener);
  ASSERT_FALSE(ex.listener_end);
  EXPECT_TRUE(ex.listener_end.error().is(ErrorKind::kInvalid));
  // The oversized proposal came in the same Feed as the header, and a failed Feed has no output,
  // so the dialer received nothing at all.
  EXPECT_FALSE(dialer->done());
}

TEST(MultistreamNegotiation, ListenerBoundsRefusalRounds) {
  std::vector<std::string> proposals;
  for (int i = 0; i < 40; ++i) proposals.push_back("/unknown/" + std::to_string(i));
  auto dialer = Dialer::Create(proposals);
  ASSERT_TRUE(dialer);
  // The refusals for /unknown/0 to /unknown/4 use up the five rounds. The next proposal gets an
  // error instead of na, which leaves the dialer with that ID outstanding and 34 more untried.
  auto listener = Listener::ForProtocols({"/noise"}, {.max_na_rounds = 5});
  Exchange ex = Connect(*dialer, listener);
  ASSERT_FALSE(ex.listener_end);
  EXPECT_TRUE(ex.listener_end.error().is(ErrorKind::kRefused));
  EXPECT_EQ(dialer->proposed(), "/unknown/5");  // the sixth proposal ended it
}

}  // namespace
}  // namespace emberlane::p2p::multistream
