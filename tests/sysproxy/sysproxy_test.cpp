// The GNOME proxy applier against the real gsettings program, with the
// keyfile backend under a HOME of the test's own, so that the values it
// writes can be read back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/files.h"
#include "support/process.h"
#include "sysproxy/sysproxy.h"

namespace emberlane::sysproxy {
namespace {

using testing::RunProcess;
using testing::TempDir;

// Gives the first executable match in PATH order, or an empty string. Empty entries are skipped
// rather than taken as the current directory. For "/usr/bin:/bin" the first colon is at 8, so the
// second entry starts at 9 and, having no colon after it, ends the loop.
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

class GsettingsTest : public ::testing::Test {
 protected:
  // The variables are set in the test process itself, so the programs it starts inherit them and
  // the user's own settings stay untouched.
  void SetUp() override {
    gsettings_ = FindInPath("gsettings");
    if (gsettings_.empty()) GTEST_SKIP() << "gsettings is not installed";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }

  // Strips line feeds but keeps the quotes gsettings prints around strings, so a mode reads as
  // 'none' with its quotes and a port as bare digits.
  std::string get(const std::string& schema, const std::string& key) {
    auto r = RunProcess({gsettings_, "get", schema, key});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string mode() { return get("org.gnome.system.proxy", "mode"); }
  std::string host() { return get("org.gnome.system.proxy.socks", "host"); }
  std::string port() { return get("org.gnome.system.proxy.socks", "port"); }

  TempDir home_;
  std::string gsettings_;
  LinuxManager m_;
};

TEST_F(GsettingsTest, EnableSetsHostPortAndManualMode) {
  struct Case {
    std::string addr, host, port;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", "'127.0.0.1'", "1080"},
      {"[::1]:1081", "'::1'", "1081"},
      // Handed over as one argument, never read by a shell.
      {"a;touch x:1082", "'a;touch x'", "1082"},
  };
  for (const auto& c : cases) {
    // Leaves manual mode first, so the mode checked below must come from this case's Enable and
    // not from the one before.
    ASSERT_TRUE(m_.Disable());
    ASSERT_TRUE(m_.Enable(c.addr)) << c.addr;
    EXPECT_EQ(mode(), "'manual'") << c.addr;
    EXPECT_EQ(host(), c.host) << c.addr;
    EXPECT_EQ(port(), c.port) << c.addr;
  }
  EXPECT_FALSE(FileExists(home_ / "x"));
}

TEST_F(GsettingsTest, DisableKeepsHostAndPort) {
  ASSERT_TRUE(m_.Enable("127.0.0.1:1090"));
  ASSERT_TRUE(m_.Disable());
  EXPECT_EQ(mode(), "'none'");
  EXPECT_EQ(host(), "'127.0.0.1'");
  EXPECT_EQ(port(), "1090");
}

TEST_F(GsettingsTest, AddressWithoutPortRunsNothing) {
  ASSERT_TRUE(m_.Enable("127.0.0.1:1091"));
  ASSERT_TRUE(m_.Disable());
  auto r = m_.Enable("127.0.0.2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "address 127.0.0.2: missing port in address");
  EXPECT_EQ(mode(), "'none'");
  EXPECT_EQ(host(), "'127.0.0.1'");
}

TEST_F(GsettingsTest, MissingProgramFailsBothWays) {
  const char* old = std::getenv("PATH");
  // Copied because the setenv below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::setenv("PATH", home_.path().c_str(), 1);
  auto on = m_.Enable("127.0.0.1:1080");
  auto off = m_.Disable();
  ::setenv("PATH", saved.c_str(), 1);
  // Checked only after PATH is restored: a failed ASSERT returns at once and would leave later
  // tests with the wrong PATH.
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "exec: \"gsettings\": no such file or directory");
  EXPECT_FALSE(off);
}

TEST(RunProgram, ExitStatusAndArguments) {
  EXPECT_TRUE(RunProgram("true", {}));
  auto f = RunProgram("false", {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "exit status 1");
  // "exit 3" must arrive as one argument. Split at the blank, sh would run a plain exit with 3 as
  // its $0 and succeed.
  EXPECT_FALSE(RunProgram("sh", {"-c", "exit 3"}));
  EXPECT_FALSE(RunProgram("emberlane-no-such-program", {}));
}

}  // namespace
}  // namespace emberlane::sysproxy
