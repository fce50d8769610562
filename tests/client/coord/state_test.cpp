/*
 * Pins down the JSON files the client keeps: the exact text of an encoded state, its round trip
 * through disk, the permission bits of the files and the inputs that loading must reject. Sample
 * supplies the state that the encoding and round-trip tests start from. The consent record is
 * checked as raw text against the clock.
 */
#include "client/coord/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "common/files.h"
#include "support/process.h"

namespace emberlane::client {
namespace {

using emberlane::testing::TempDir;

unsigned Mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

State Sample() {
  State s;
  s.coordinator_url = "http://coord.example:8080";
  s.network_id = "net-1";
  s.virtual_ip = "100.64.0.7";
  s.member_token = "tok<&>";
  s.relay.peer_id = "12D3KooWRelay";
  s.relay.addrs = std::vector<std::string>{"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/udp/4001/quic-v1"};
  return s;
}

TEST(State, FileTextIsExact) {
  State s = Sample();
  EXPECT_EQ(EncodeState(s),
            "{\n"
            "  \"coordinator_url\": \"http://coord.example:8080\",\n"
            "  \"network_id\": \"net-1\",\n"
            "  \"virtual_ip\": \"100.64.0.7\",\n"
            "  \"member_token\": \"tok\\u003c\\u0026\\u003e\",\n"
            "  \"relay\": {\n"
            "    \"peer_id\": \"12D3KooWRelay\",\n"
            "    \"addrs\": [\n"
            "      \"/ip4/1.2.3.4/tcp/4001\",\n"
            "      \"/ip4/1.2.3.4/udp/4001/quic-v1\"\n"
            "    ]\n"
            "  }\n"
            "}");
  // With no addresses set, the list is written as null, not as [].
  s.relay = {};
  EXPECT_NE(EncodeState(s).find("\"relay\": {\n    \"peer_id\": \"\",\n    \"addrs\": null\n  }\n}"),
            std::string::npos)
      << EncodeState(s);
}

TEST(State, SaveLoadRoundTripAndPermissions) {
  TempDir dir;
  std::string path = dir / "state.json";
  State s = Sample();
  ASSERT_TRUE(s.Save(path));
  EXPECT_EQ(Mode(path), 0600u);
  auto back = LoadState(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  // An existing file keeps its permission bits when rewritten.
  ::chmod(path.c_str(), 0640);
  s.network_id = "net-2";
  ASSERT_TRUE(s.Save(path));
  // Mode 0600 is thus only for a newly created file; a rewrite must not reset it.
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(LoadState(path)->network_id, "net-2");
}

TEST(State, LoadFailsOnMissingOrInvalidFiles) {
  TempDir dir;
  std::string path = dir / "state.json";
  auto missing = LoadState(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path + ": no such file or directory");

  // Well-formed JSON is not enough: a number for network_id, an array for relay or at the top
  // level, and a second value after the first all fail.
  const char* invalid[] = {
      "", "{", "not json", "{\"network_id\": 5}", "{} {}", "{\"relay\": []}", "[1,2]",
  };
  for (const char* text : invalid) {
    ASSERT_TRUE(WriteFile(path, text));
    EXPECT_FALSE(LoadState(path)) << text;
  }
  // White space around the one value is fine; case-insensitive keys too.
  ASSERT_TRUE(WriteFile(path, "\n {\"Network_ID\": \"n\", \"extra\": 1} \n"));
  // The unknown key "extra" is ignored.
  auto ok = LoadState(path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->network_id, "n");
}

TEST(Consent, RecordWritesTheTimeStamp) {
  TempDir dir;
  std::string path = dir / "exit-consent.json";
  long long before = std::time(nullptr);
  ASSERT_TRUE(RecordConsent(path));
  long long after = std::time(nullptr);
  std::string text = *ReadFile(path);
  ASSERT_EQ(text.rfind("{\"accepted_at\":", 0), 0u) << text;
  ASSERT_EQ(text.back(), '}');
  // The prefix is 15 characters and the closing brace one more, so a ten-digit time makes 26
  // characters, of which substr(15, 10) is the number.
  long long n = std::stoll(text.substr(15, text.size() - 16));
  EXPECT_GE(n, before);
  EXPECT_LE(n, after);
  EXPECT_EQ(Mode(path), 0600u);
  // The parent folder is not created on demand.
  EXPECT_FALSE(RecordConsent(dir / "missing/exit-consent.json"));
}

}  // namespace
}  // namespace emberlane::client
