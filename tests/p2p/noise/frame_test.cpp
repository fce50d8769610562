// Length-prefixed framing and the transport codec: every input fed whole
// and cut at every position, frames up to the 65535-byte limit, and
// oversized, short or forged frames refused.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "p2p/noise/frame.h"

namespace emberlane::p2p::noise {
namespace {

Bytes Framed(std::vector<Bytes> bodies) {
  Bytes out;
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
  for (const Bytes& b : bodies) EXPECT_TRUE(AppendFrame(out, b).has_value());
  return out;
}

// Feeds data in the given chunks (each chunk copied into its own buffer,
// as separate reads would deliver it) and collects the frames.
template <class Reader>
Result<std::vector<Bytes>> FeedChunks(Reader& reader, const Bytes& data, const std::vector<size_t>& cuts) {
  std::vector<Bytes> frames;
  size_t from = 0;
  // Cuts are offsets into data in ascending order. The end of the data is added as the last one,
  // so an empty list means one whole chunk.
  std::vector<size_t> ends = cuts;
  ends.push_back(data.size());
  for (size_t to : ends) {
    Bytes chunk(data.begin() + from, data.begin() + to);
    std::span<uint8_t> in(chunk);
    from = to;
    // The body runs at least once, so a cut at 0 or at the very end also tests a Feed with empty
    // input.
    do {
      // An error ends the call, and frames collected before it are dropped.
      EMB_TRY(step, reader.Feed(in));
      if (step.status == FrameStatus::kFrame) {
        // The frame may be a view into this chunk, which dies with the iteration, so its bytes are
        // copied out.
        frames.emplace_back(step.frame.begin(), step.frame.end());
      } else {
        // Without a frame the reader must have taken all of the input and buffered it; this is
        // also what ends the loop.
        EXPECT_EQ(step.consumed, in.size());
      }
      in = in.subspan(step.consumed);
    } while (!in.empty());
  }
  return frames;
}

TEST(FrameReader, WholeAndCutAtEveryPosition) {
  Bytes big(kMaxFrameLen);
  // Neighbouring bytes differ, so a lost or shifted byte shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    std::string name;
    std::vector<Bytes> frames;
  };
  const std::vector<Case> cases = {
      {"empty frame", {Bytes{}}},
      {"one byte", {Bytes{0x42}}},
      {"three frames", {Bytes{1, 2, 3}, Bytes{}, Bytes(300, 0xee)}},
      {"256 bytes (high length byte)", {Bytes(256, 0x01)}},
      {"largest frame", {big}},
  };
  for (const auto& c : cases) {
    const Bytes wire = Framed(c.frames);
    std::vector<std::vector<size_t>> splits = {{}};
    // Trying every cut costs the square of the length, so the 65537-byte wire of the largest frame
    // gets five chosen cuts instead: inside the header, just behind it, one byte into the body,
    // the middle and the last byte.
    if (wire.size() < 2000) {
      for (size_t at = 0; at <= wire.size(); ++at) splits.push_back({at});
      std::vector<size_t> every;
      for (size_t at = 1; at < wire.size(); ++at) every.push_back(at);
      splits.push_back(every);
    } else {
      for (size_t at : {size_t{1}, size_t{2}, size_t{3}, wire.size() / 2, wire.size() - 1}) splits.push_back({at});
    }
    for (const auto& cuts : splits) {
      FrameReader reader;
      auto got = FeedChunks(reader, wire, cuts);
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.frames) << c.name << " cut " << (cuts.empty() ? 0 : cuts.front()) << " of " << cuts.size();
      // No part of a frame may stay buffered once the wire has been used up.
      EXPECT_TRUE(reader.idle());
    }
  }
}

// A frame that lies whole inside the input is returned as a view just behind its header, so it is
// valid only as long as the caller's buffer.
TEST(FrameReader, FrameInsideInputIsNotCopied) {
  Bytes wire = Framed({Bytes{1, 2, 3}});
  FrameReader reader;
  auto step = reader.Feed(wire);
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->status, FrameStatus::kFrame);
  EXPECT_EQ(step->frame.data(), wire.data() + kFrameHeaderLen);
}

TEST(FrameReader, RefusesFramesOverItsLimit) {
  FrameReader reader(100);
  Bytes ok = Framed({Bytes(100, 1)});
  auto step = reader.Feed(ok);
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->status, FrameStatus::kFrame);

  Bytes header = {0x00, 0x65};  // 101
  // The header alone is enough for the refusal; no body byte has been sent.
  auto bad = reader.Feed(header);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "noise: frame of 101 bytes exceeds the limit of 100");
  EXPECT_FALSE(reader.Feed(ok).has_value());  // the stream is out of sync for good
}

// A length of 65536 does not fit the two-byte header. The check has to come before anything is
// written, or a stray header would remain in the output.
TEST(AppendFrame, RefusesOversizedMessage) {
  Bytes out;
  EXPECT_FALSE(AppendFrame(out, Bytes(kMaxFrameLen + 1)).has_value());
  EXPECT_TRUE(out.empty());
}

// A matching pair of transport CipherStates (one direction).
struct Pipe {
  CipherState send;
  TransportReader reader{MakeRecv()};
  // Both ends get the same key but hold separate states, so their counters agree only while each
  // sealed frame is opened once and in order.
  Pipe() { EXPECT_TRUE(send.InitializeKey(kKey)); }
  static CipherState MakeRecv() {
    CipherState cs;
    EXPECT_TRUE(cs.InitializeKey(kKey));
    return cs;
  }
  // SealFrame works in place: the plaintext goes in behind the space for the header, with room for
  // the tag after it. Empty plaintext gives 2 + 16 = 18 bytes.
  Bytes Seal(const Bytes& plain) {
    Bytes buf(plain.size() + kFrameOverhead);
    std::copy(plain.begin(), plain.end(), buf.begin() + kFrameHeaderLen);
    auto n = SealFrame(send, buf, plain.size());
    EXPECT_TRUE(n.has_value());
    EXPECT_EQ(n.value_or(0), buf.size());
    return buf;
  }
  static constexpr std::array<uint8_t, kKeyLen> kKey = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                       7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1};
};

TEST(Transport, RoundTrip) {
  Bytes max(kMaxPlaintextLen);
  // Mixing in the high byte makes the 256-byte blocks differ, so a swap of whole blocks would be
  // noticed as well.
  for (size_t i = 0; i < max.size(); ++i) max[i] = static_cast<uint8_t>(i ^ (i >> 8));
  const std::vector<Bytes> plains = {Bytes{}, Bytes{0x01}, Bytes(1000, 0xab), max, Bytes{0x02}};

  Pipe pipe;
  Bytes wire;
  for (const Bytes& p : plains) {
    Bytes f = pipe.Seal(p);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  EXPECT_EQ(wire[0 + 0], 0x00);
  EXPECT_EQ(wire[1], kTagLen);  // empty plaintext: a frame of only the tag

  // Whole, and cut at a spread of positions (each cut restarts both sides).
  std::vector<std::vector<size_t>> splits = {{}, {1}, {2}, {19}, {20}, {wire.size() - 1}};
  // The first frame is 18 bytes long, so the fixed cuts at 19 and 20 fall inside and right behind
  // the second header. The stride adds cuts throughout the largest frame.
  for (size_t at = 0; at < wire.size(); at += 4099) splits.push_back({at});
  for (const auto& cuts : splits) {
    // Opening a frame advances the reader's counter, so the same bytes can only be read again by a
    // new pair.
    Pipe p2;
    Bytes w;
    for (const Bytes& p : plains) {
      Bytes f = p2.Seal(p);
      w.insert(w.end(), f.begin(), f.end());
    }
    ASSERT_EQ(w, wire);  // same key, same counters: same bytes
    auto got = FeedChunks(p2.reader, w, cuts);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, plains);
  }
}

TEST(Transport, SealRefusesOversizeAndShortBuffers) {
  Pipe pipe;
  // Large enough for the oversized plaintext, so that only the plaintext limit can cause the
  // refusal.
  Bytes buf(kMaxPlaintextLen + 1 + kFrameOverhead);
  auto r = SealFrame(pipe.send, buf, kMaxPlaintextLen + 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "noise: plaintext of 65520 bytes exceeds the frame limit of 65519");
  // One byte short: 10 bytes of plaintext need 28, and the span has 27.
  EXPECT_FALSE(SealFrame(pipe.send, std::span<uint8_t>(buf).first(10 + kFrameOverhead - 1), 10).has_value());
  CipherState no_key;
  EXPECT_FALSE(SealFrame(no_key, buf, 10).has_value());
  // A refused seal must not use up a counter value, or the next good frame would no longer match
  // what the receiver expects.
  EXPECT_EQ(pipe.send.nonce(), 0u);
}

TEST(Transport, RejectsForgedShortAndReplayedFrames) {
  struct Case {
    std::string name;
    // Takes the pipe so that a case can seal real frames under the reader's key and then damage or
    // reorder them.
    std::function<Bytes(Pipe&)> wire;
  };
  const std::vector<Case> cases = {
      {"shorter than a tag", [](Pipe&) { return Framed({Bytes(kTagLen - 1, 0)}); }},
      {"empty frame", [](Pipe&) { return Framed({Bytes{}}); }},
      {"garbage", [](Pipe&) { return Framed({Bytes(200, 0x5a)}); }},
      {"flipped ciphertext bit",
       [](Pipe& p) {
         Bytes f = p.Seal(Bytes(50, 1));
         f[kFrameHeaderLen + 10] ^= 0x01;
         return f;
       }},
      {"flipped tag bit",
       [](Pipe& p) {
         Bytes f = p.Seal(Bytes(50, 1));
         f.back() ^= 0x80;
         return f;
       }},
      {"length cut short (tag misplaced)",
       [](Pipe& p) {
         Bytes f = p.Seal(Bytes(50, 1));
         // The body is 50 + 16 = 66 bytes, so the low length byte drops from 66 to 65. The reader
         // then takes the tag from one byte too early, and authentication fails.
         f[1] -= 1;
         return f;
       }},
      {"replayed frame",
       [](Pipe& p) {
         Bytes f = p.Seal(Bytes(50, 1));
         // The first copy opens under counter 0; the second is tried under counter 1 and fails.
         Bytes w = f;
         w.insert(w.end(), f.begin(), f.end());
         return w;
       }},
      {"frames swapped",
       [](Pipe& p) {
         Bytes a = p.Seal(Bytes(5, 1));
         Bytes b = p.Seal(Bytes(5, 2));
         // The frame sealed under counter 1 arrives first, while the reader still expects counter
         // 0.
         b.insert(b.end(), a.begin(), a.end());
         return b;
       }},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    Bytes wire = c.wire(pipe);
    auto got = FeedChunks(pipe.reader, wire, {});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalid) << c.name;
    EXPECT_EQ(got.error().message().rfind("noise: ", 0), 0u) << got.error().message();
    // Errors are final, even for a good frame afterwards.
    Bytes good = Framed({Bytes(kTagLen, 0)});
    EXPECT_FALSE(pipe.reader.Feed(good).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace emberlane::p2p::noise
