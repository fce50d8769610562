/*
 * Checks how a node's identity key lives on disk. The first load of a path creates the key file,
 * later loads must give the same peer ID, and a file that does not decode or a folder that does
 * not exist must give an error.
 */
#include "client/coord/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(Identity, CreatedOnceThenReloaded) {
  TempDir dir;
  std::string path = dir / "id.key";
  auto first = LoadOrCreateIdentity(path);
  ASSERT_TRUE(first) << first.error().message();
  auto raw = ReadFile(path);
  ASSERT_TRUE(raw);
  // Four header bytes, the last of which (0x40) gives the length 64 of the key data after them: 4
  // + 64 = 68.
  ASSERT_EQ(raw->size(), 68u);
  EXPECT_EQ(raw->substr(0, 4), std::string("\x08\x01\x12\x40", 4));
  EXPECT_EQ(Mode(path), 0600u);

  auto second = LoadOrCreateIdentity(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->PeerID(), first->PeerID());
  EXPECT_EQ(second->PeerID().ToString().substr(0, 8), "12D3KooW");

  auto pub = second->PubKeyBase64();
  ASSERT_TRUE(pub);
  // A 4-byte header and a 32-byte key make 36 bytes, which base64 turns into 48 characters without
  // padding.
  EXPECT_EQ(pub->size(), 48u);
  EXPECT_EQ(pub->substr(0, 5), "CAESI");  // 08 01 12 20

  // A deleted key file gives a new identity.
  ::unlink(path.c_str());
  auto third = LoadOrCreateIdentity(path);
  ASSERT_TRUE(third);
  EXPECT_NE(third->PeerID(), first->PeerID());
}

TEST(Identity, UndecodableKeyFileIsReportedAndLeftAlone) {
  TempDir dir;
  std::string path = dir / "id.key";
  ASSERT_TRUE(LoadOrCreateIdentity(path));
  std::string good = *ReadFile(path);
  const std::string bad_contents[] = {
      good.substr(0, 40),             // truncated
      "",                             // empty
      "not a key at all\n",           // foreign text
      std::string("\x08\x09\x12\x02\x01\x02", 6),  // unknown key type
  };
  for (const auto& bad : bad_contents) {
    ASSERT_TRUE(WriteFile(path, bad));
    auto r = LoadOrCreateIdentity(path);
    EXPECT_FALSE(r) << "accepted " << bad.size() << " bytes";
    // Replacing a bad file with a fresh key would silently change the peer ID.
    EXPECT_EQ(*ReadFile(path), bad);
  }
}

TEST(Identity, UnwritableFolderIsAnError) {
  auto r = LoadOrCreateIdentity("/nonexistent-folder/id.key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open /nonexistent-folder/id.key: no such file or directory");
}

}  // namespace
}  // namespace emberlane::client
