// The emberlane executable run as a user would: real processes, a real
// configuration folder under a temporary HOME, a test coordinator.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <thread>

#include "common/files.h"
#include "support/http_server.h"
#include "support/process.h"

namespace emberlane {
namespace {

using testing::Conn;
using testing::HttpServer;
using testing::ProcessResult;
using testing::RecordedRequest;
using testing::RunProcess;
using testing::TempDir;

// Runs the built executable as a child process and checks its exit status, its exact output and
// the files it leaves behind. Each test has a temporary HOME of its own, and successive runs
// inside a test share it, so keys, state and consent carry over as they do for one user. Commands
// that need a coordinator talk to an HTTP server inside the test process, which answers with fixed
// JSON and records the requests for later checks. Nodes that keep running are started in the
// background, and the tests wait for a line on their stderr before they act on them.
const std::string kUsage =
    "usage:\n"
    "  emberlane join     -coord URL -invite TOKEN\n"
    "  emberlane up       [-socks 127.0.0.1:1080] [-exit PEERID] [-provide] [-mesh] [-subnet CIDRs] [-ui 127.0.0.1:8765]\n"
    "                     [-member-rate RATE]\n"
    "  emberlane consent  [--accept]\n"
    "  emberlane daemon   [-control 127.0.0.1:8765] [-socks 127.0.0.1:1080]\n"
    "  emberlane link     -coord URL -invite TOKEN\n"
    "  emberlane peers\n"
    "  emberlane usage    [-control 127.0.0.1:8765]\n";

// Compared byte for byte with the output of "consent", so any change of wording or line breaks has
// to be made here too.
const std::string kNotice =
    "Emberlane exit consent\n"
    "-----------------------\n"
    "Running as an EXIT means other members of your network send their internet\n"
    "traffic out through YOUR connection, appearing to come from YOUR IP address.\n"
    "\n"
    "Understand that:\n"
    "  - Destinations you exit to will see your IP, not the originating member's.\n"
    "  - The default exit policy blocks SMTP and private/loopback ranges, but you\n"
    "    are still relaying other members' traffic out of your connection.\n"
    "  - Only members of your invite-gated network can use your exit.\n"
    "\n"
    "If you understand and accept this, run:  emberlane consent --accept\n";

// Captures the message after the timestamp. The dot does not match a newline and the whole text
// must match, so stderr with a second line is rejected.
const std::regex kFatalLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

class Emberlane : public ::testing::Test {
 protected:
  ProcessResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), testing::BinDir() + "/emberlane");
    // emplace keeps an entry that is already there, so a variable passed by the caller wins over
    // these defaults. That is how a test sets XDG_CONFIG_HOME.
    env.emplace("HOME", home_.path());
    env.emplace("XDG_CONFIG_HOME", "<unset>");
    return RunProcess(args, env, home_.path());
  }
  std::string Folder() const { return home_ / ".config/emberlane"; }
  // The message of a single fatal log line, or "<no fatal line>".
  static std::string FatalMessage(const std::string& err) {
    std::smatch m;
    if (std::regex_match(err, m, kFatalLine)) return m[1];
    // Returning the whole stderr makes a failed comparison show what the program really printed.
    return "<no fatal line: " + err + ">";
  }
  TempDir home_;
};

TEST_F(Emberlane, UsageCases) {
  struct Case {
    std::vector<std::string> args;
    // Without arguments the program prints the usage before it touches the disk. With a first
    // argument, even an unknown one, the folder has been created by then. "JOIN" shows that
    // commands are case-sensitive, and "-coord=" that an empty value counts as a missing one.
    bool folder_created;
  } cases[] = {
      {{}, false},
      {{"help"}, true},
      {{"JOIN"}, true},
      {{"join", "-coord", "http://x"}, true},
      {{"join", "-invite", "t"}, true},
      {{"link", "-coord=", "-invite", "t"}, true},
  };
  for (const auto& c : cases) {
    // A new HOME for each case: a folder left by an earlier case would spoil the check on
    // folder_created.
    TempDir fresh;
    auto r = RunProcess([&] {
      std::vector<std::string> a{testing::BinDir() + "/emberlane"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }(), {{"HOME", fresh.path()}, {"XDG_CONFIG_HOME", "<unset>"}});
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_code, 2) << what;
    EXPECT_EQ(r.out, kUsage) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(FileExists(fresh / ".config/emberlane"), c.folder_created) << what;
    // The missing flag is noticed before an identity key is generated.
    EXPECT_FALSE(FileExists(fresh / ".config/emberlane/id.key")) << what;
  }
}

TEST_F(Emberlane, ConfigurationFolderPermissionsAndLocation) {
  ASSERT_EQ(Run({"consent"}).exit_code, 0);
  struct stat st{};
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  TempDir xdg;
  ASSERT_EQ(Run({"consent", "-accept"}, {{"XDG_CONFIG_HOME", xdg.path()}}).exit_code, 0);
  // The program's folder sits directly under XDG_CONFIG_HOME, with no ".config" level between.
  EXPECT_TRUE(FileExists(xdg / "emberlane/exit-consent.json"));

  // A relative XDG_CONFIG_HOME is not usable: the folder is "emberlane" in
  // the working directory (the temporary HOME here).
  ASSERT_EQ(Run({"consent", "-accept"}, {{"XDG_CONFIG_HOME", "relative/dir"}}).exit_code, 0);
  EXPECT_TRUE(FileExists(home_ / "emberlane/exit-consent.json"));
  EXPECT_FALSE(FileExists(home_ / "relative"));
}

TEST_F(Emberlane, FlagErrorsAndHelp) {
  auto bad = Run({"link", "-bogus"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  // Errors in a command's flags go to stderr with the usage of that command, whereas the general
  // usage goes to stdout. Both exit with 2.
  EXPECT_EQ(bad.err,
            "flag provided but not defined: -bogus\n"
            "Usage of link:\n"
            "  -coord string\n"
            "    \tcoordinator URL\n"
            "  -invite string\n"
            "    \tinvite token\n");
  auto help = Run({"consent", "--help"});
  // Asking for help prints the same kind of text to stderr but counts as success.
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err,
            "Usage of consent:\n"
            "  -accept\n"
            "    \trecord acceptance of the exit-operator consent\n");
  auto badbool = Run({"consent", "-accept=yes"});
  EXPECT_EQ(badbool.exit_code, 2);
  // Just the first line is compared, so this check does not depend on what follows the error.
  EXPECT_EQ(badbool.err.substr(0, badbool.err.find('\n')),
            "invalid boolean value \"yes\" for -accept: parse error");
}

TEST_F(Emberlane, LinkPrintsTheInviteLinkAndIgnoresTrailingArguments) {
  // Flag parsing stops at "extra", the first argument that is no flag, so the unknown "-bogus"
  // behind it is not an error here. The line also mixes the two accepted spellings, a separate
  // value and one joined by "=".
  auto r = Run({"link", "-coord", "http://coord.example:8080/x", "--invite=a b", "extra", "-bogus"});
  EXPECT_EQ(r.exit_code, 0);
  // Both values are escaped as query parameters: ":" becomes %3A, "/" becomes %2F and the space
  // becomes "+".
  EXPECT_EQ(r.out, "emberlane://join?coord=http%3A%2F%2Fcoord.example%3A8080%2Fx&invite=a+b\n");
  // Building a link needs no identity, so none is created.
  EXPECT_FALSE(FileExists(Folder() + "/id.key"));
}

TEST_F(Emberlane, ConsentNoticeAndRecord) {
  auto notice = Run({"consent"});
  EXPECT_EQ(notice.exit_code, 0);
  EXPECT_EQ(notice.out, kNotice);
  EXPECT_FALSE(FileExists(Folder() + "/exit-consent.json"));
  // The second round runs with a record already in place and must succeed just the same.
  for (const char* flag : {"-accept", "--accept"}) {
    auto r = Run({"consent", flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "exit consent recorded.\n");
    auto text = ReadFile(Folder() + "/exit-consent.json");
    ASSERT_TRUE(text);
    EXPECT_TRUE(std::regex_match(*text, std::regex(R"(\{"accepted_at":\d+\})"))) << *text;
  }
}

TEST_F(Emberlane, PeersBeforeJoining) {
  auto r = Run({"peers"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // There is no space after "yet:", and the comparison is exact.
  EXPECT_EQ(FatalMessage(r.err),
            "not joined yet:open " + Folder() + "/state.json: no such file or directory");
}

TEST_F(Emberlane, JoinThenPeers) {
  std::string members =
      R"({"relay":{"peer_id":"","addrs":null},"members":[)"
      R"({"peer_id":"12D3KooWA","virtual_ip":"100.64.0.2","addrs":null,"is_exit":true,"is_relay":false,"label":""},)"
      R"({"peer_id":"12D3KooWB","virtual_ip":"100.64.0.3","addrs":null,"is_exit":false,"is_relay":true,"label":"bob"},)"
      R"({"peer_id":"12D3KooWC","virtual_ip":"100.64.0.4","addrs":null,"is_exit":true,"is_relay":false,"label":"carol"}]})";
  // The handler refers to the members string, which is declared first and so outlives the server.
  HttpServer srv([&](const RecordedRequest& r, Conn& c) {
    if (r.target == "/v1/join") {
      c.Respond(200, R"({"network_id":"net-1","virtual_ip":"100.64.0.2","member_token":"mt",)"
                     R"("relay":{"peer_id":"12D3KooWR","addrs":["/ip4/127.0.0.1/tcp/1"]},"roster":null})");
    } else if (r.target == "/v1/directory" && r.Header("Authorization") == "Bearer mt") {
      // The directory is given out only for the token that the join handed over, so a successful
      // "peers" proves that the token was stored and sent back.
      c.Respond(200, members);
    } else {
      c.Respond(401, "");
    }
  });
  auto join = Run({"join", "-coord", srv.url(), "-invite", "tok"});
  ASSERT_EQ(join.exit_code, 0) << join.err;
  std::smatch m;
  // The peer ID comes from a newly generated key, so just its shape can be checked.
  ASSERT_TRUE(std::regex_match(join.out, m,
                               std::regex(R"(joined network net-1 as (12D3KooW\w+) \(virtual IP 100\.64\.0\.2\)\n)")))
      << join.out;
  auto state = ReadFile(Folder() + "/state.json");
  ASSERT_TRUE(state);
  // The state file is indented JSON, with a space after the colon, and ends without a newline.
  EXPECT_NE(state->find("\"member_token\": \"mt\""), std::string::npos);
  EXPECT_NE(state->back(), '\n');

  auto peers = Run({"peers", "ignored", "-x"});
  EXPECT_EQ(peers.exit_code, 0) << peers.err;
  // The label follows two spaces and the exit mark brings one of its own, so an exit with an empty
  // label shows three spaces in a row. The relay flag of the second member leaves no trace in the
  // list.
  EXPECT_EQ(peers.out,
            "100.64.0.2  12D3KooWA   [exit]\n"
            "100.64.0.3  12D3KooWB  bob\n"
            "100.64.0.4  12D3KooWC  carol [exit]\n");

  // Joining again is not refused and keeps the identity.
  auto again = Run({"join", "-coord", srv.url(), "-invite", "tok"});
  ASSERT_EQ(again.exit_code, 0);
  // The output contains the peer ID, so equal output means the key was reused.
  EXPECT_EQ(again.out, join.out);
}

TEST_F(Emberlane, JoinTakesAWholeInviteLink) {
  HttpServer srv([&](const RecordedRequest& r, Conn& c) {
    if (r.target == "/v1/join") {
      c.Respond(200, R"({"network_id":"net-1","virtual_ip":"100.64.0.2","member_token":"mt",)"
                     R"("relay":{"peer_id":"","addrs":null},"roster":null})");
    } else {
      c.Respond(404, "");
    }
  });
  // The address goes into the link unescaped, so this also covers links whose ":" and "/" were
  // left as they are.
  const std::string link = "emberlane://join?coord=" + srv.url() + "&invite=tok";
  // An explicit -coord is accepted beside a link if it names the same coordinator and refused if
  // it differs. The cases run in one folder, so the failing ones meet a node that has already
  // joined.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string fatal;  // the fatal line's message when it fails
  } cases[] = {
      {{"join", "-invite", link}, 0, ""},
      {{"join", "-coord", srv.url(), "-invite", link}, 0, ""},
      {{"join", "-coord", "http://other.example", "-invite", link}, 1,
       "-coord http://other.example is not the coordinator of the invite link (" + srv.url() + ")"},
      {{"join", "-invite", "emberlane://join?coord=" + srv.url()}, 1, "invite link: invite link missing coord or invite"},
      {{"join", "-invite", "https://example.org/join?invite=tok"}, 1, "invite link: not an emberlane invite link"},
  };
  // Counted from the cases themselves, two at present, so adding a good case needs no change to
  // the check on the requests.
  size_t joins = 0;
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << ": " << r.err;
    if (c.exit_code != 0) {
      EXPECT_EQ(FatalMessage(r.err), c.fatal);
      continue;
    }
    EXPECT_EQ(r.out.rfind("joined network net-1 as ", 0), 0u) << r.out;
    ++joins;
  }
  // Only the good links reached the coordinator, each with the token alone.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), joins);
  // The body must hold the bare token, not the link that was passed to -invite.
  for (const auto& req : reqs) EXPECT_NE(req.body.find(R"("invite_token":"tok")"), std::string::npos) << req.body;
}

// A stand-in coordinator for "up": it admits, lists nobody and takes
// announcements.
HttpServer::Handler QuietCoordinator() {
  return [](const RecordedRequest& r, Conn& c) {
    if (r.target == "/v1/join") {
      c.Respond(200, R"({"network_id":"net-1","virtual_ip":"100.64.0.2","member_token":"mt",)"
                     R"("relay":{"peer_id":"","addrs":null},"roster":null})");
    } else if (r.target == "/v1/directory") {
      c.Respond(200, R"({"relay":{"peer_id":"","addrs":null},"members":[]})");
    } else if (r.target == "/v1/announce") {
      c.Respond(200, "{}");
    } else {
      // This includes /v1/events, which the SIGTERM test answers itself before falling back to
      // this handler.
      c.Respond(404, "");
    }
  };
}

// Polls for at most 800 times 50 ms, 40 seconds in all. It does not notice a process that has
// ended, so a crash at startup shows up as the full wait followed by false.
bool StderrShows(const testing::BackgroundProcess& p, const std::string& text) {
  for (int i = 0; i < 800; ++i) {
    if (p.Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(Emberlane, UpHoldsItsFolderAndSaysWhenItsPageCannotListen) {
  HttpServer srv(QuietCoordinator());
  ASSERT_EQ(Run({"join", "-coord", srv.url(), "-invite", "tok"}).exit_code, 0);
  // The status page's port is taken.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, and its number is read back for
  // the -ui argument. The socket stays open until the first node has tried to bind the same port.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string ui = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  std::map<std::string, std::string> env{{"HOME", home_.path()}, {"XDG_CONFIG_HOME", "<unset>"}};
  testing::BackgroundProcess first({testing::BinDir() + "/emberlane", "up", "-ui", ui}, env, home_.path());
  ASSERT_TRUE(StderrShows(first, "running. Ctrl-C to stop.")) << first.Stderr();
  // A status page that cannot listen is reported but does not stop the node, which has already
  // announced that it is running.
  EXPECT_NE(first.Stderr().find("web UI: listen tcp " + ui + ": bind: address already in use"), std::string::npos)
      << first.Stderr();
  EXPECT_EQ(first.Stderr().find("web UI on"), std::string::npos) << first.Stderr();
  ::close(taken);

  // A second node on the same folder ends at once.
  auto second = Run({"up"});
  // Run returns only when the process ends, so this relies on the second node giving up by itself
  // while the first is still alive.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(FatalMessage(second.err), "another emberlane node is using " + Folder());

  // Once the first has gone, the folder is free again.
  first.Stop(SIGKILL);
  testing::BackgroundProcess third({testing::BinDir() + "/emberlane", "up"}, env, home_.path());
  EXPECT_TRUE(StderrShows(third, "running. Ctrl-C to stop.")) << third.Stderr();
}

// SIGTERM while the event stream hangs (the coordinator holds it open and
// sends nothing), with the status page and the heartbeat running: up stops
// every thread it started, each of them done with the state and the node
// before those go, and ends with status 0.
TEST_F(Emberlane, UpStopsItsThreadsOnSigterm) {
  auto quiet = QuietCoordinator();
  // The handler needs the server's stop signal, yet it is built before the server exists. The
  // pointer is filled in right after construction and read only for an event stream request, which
  // cannot come before "up" is started.
  HttpServer* self = nullptr;
  HttpServer srv([&quiet, &self](const RecordedRequest& r, Conn& c) {
    if (r.target != "/v1/events") return quiet(r, c);
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    // Holds the response open until the client goes away or the server is stopping; without the
    // second condition a stuck client could block the server's shutdown.
    c.WaitClosed(self->stopping());
  });
  self = &srv;
  ASSERT_EQ(Run({"join", "-coord", srv.url(), "-invite", "tok"}).exit_code, 0);
  std::map<std::string, std::string> env{{"HOME", home_.path()}, {"XDG_CONFIG_HOME", "<unset>"}};
  // Port 0 lets the system choose the page's port, so this test cannot collide with another
  // listener.
  testing::BackgroundProcess up({testing::BinDir() + "/emberlane", "up", "-relay", "-ui", "127.0.0.1:0"}, env,
                                home_.path());
  ASSERT_TRUE(StderrShows(up, "running. Ctrl-C to stop.")) << up.Stderr();
  ASSERT_TRUE(StderrShows(up, "web UI on")) << up.Stderr();
  // The recorded requests show when the stream has been asked for. Signalling earlier could end
  // the node before it ever blocks on the stream, and the test would prove nothing about that
  // case.
  auto subscribed = [&] {
    for (const auto& r : srv.requests())
      if (r.target == "/v1/events") return true;
    return false;
  };
  for (int i = 0; i < 800 && !subscribed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(subscribed());

  // Stop gets 60 seconds, since several threads have to finish first, one of them stuck in a read
  // that brings no data.
  EXPECT_EQ(up.Stop(SIGTERM, std::chrono::seconds(60)), 0) << up.Stderr();
  EXPECT_NE(up.Stderr().find("stopped"), std::string::npos) << up.Stderr();
}

TEST_F(Emberlane, RefusedJoinKeepsTheNewKeyAndWritesNoState) {
  // Even another success code is refused: the client takes nothing but 200 as an admission.
  HttpServer srv([](const RecordedRequest&, Conn& c) { c.Respond(201, "{}"); });
  auto r = Run({"join", "-coord", srv.url(), "-invite", "tok"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(FatalMessage(r.err), "join failed: HTTP 201");
  // The key is saved before the coordinator answers, so a refused attempt still leaves an identity
  // for the next one.
  EXPECT_TRUE(FileExists(Folder() + "/id.key"));
  EXPECT_FALSE(FileExists(Folder() + "/state.json"));
  std::string key = *ReadFile(Folder() + "/id.key");

  auto second = Run({"join", "-coord", srv.url(), "-invite", "tok"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(*ReadFile(Folder() + "/id.key"), key);

  // The same identity reaches the coordinator both times.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Equal bodies also mean that the join request holds nothing that changes between attempts, such
  // as a time or a random value.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
}

TEST_F(Emberlane, BrokenFilesAreFatal) {
  ASSERT_TRUE(MkdirAll(Folder()));
  ASSERT_TRUE(WriteFile(Folder() + "/id.key", "garbage"));
  auto join = Run({"join", "-coord", "http://127.0.0.1:1", "-invite", "t"});
  EXPECT_EQ(join.exit_code, 1);
  EXPECT_NE(FatalMessage(join.err).find("id.key"), std::string::npos) << join.err;
  // An unreadable key stops the command and is left untouched; replacing it would silently give
  // the node a new identity.
  EXPECT_EQ(*ReadFile(Folder() + "/id.key"), "garbage");

  // The JSON breaks off after the colon. The check below compares just the prefix and leaves the
  // parser's wording open.
  ASSERT_TRUE(WriteFile(Folder() + "/state.json", "{\"network_id\":"));
  auto peers = Run({"peers"});
  EXPECT_EQ(peers.exit_code, 1);
  EXPECT_EQ(FatalMessage(peers.err).rfind("not joined yet:", 0), 0u) << peers.err;

  // A coordinator that cannot be reached.
  ASSERT_TRUE(WriteFile(Folder() + "/state.json", "{\"coordinator_url\":\"http://127.0.0.1:1\"}"));
  // The state now parses although it holds nothing but the URL, so the failure moves on to the
  // connection. The broken key from above is still in place and does not keep "peers" from getting
  // that far.
  auto unreachable = Run({"peers"});
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_NE(FatalMessage(unreachable.err).find("127.0.0.1"), std::string::npos) << unreachable.err;
}

}  // namespace
}  // namespace emberlane
