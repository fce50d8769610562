/*
 * Runs a private PostgreSQL server for the tests. Shared looks for the installed programs and
 * calls Start once, which runs initdb to its end, then launches postgres and pings it until it
 * accepts connections. Spawn starts both with one common log, whose tail goes into the error text
 * when either exits early. NewDatabase then creates numbered databases on that server and returns
 * their URIs. The destructor waits for postgres to end before dir_ is removed.
 */
#include "support/postgres.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace emberlane::testing {
namespace {

constexpr const char* kUser = "emberlane";
constexpr int kPort = 5432;  // names the socket file in our own folder

// The newest installed PostgreSQL's program folder, or "".
std::string FindBin() {
  std::error_code ec;
  std::string best;
  // With ec, a missing folder gives an empty range instead of an exception, and the result stays
  // "".
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string bin = e.path().string() + "/bin";
    if (::access((bin + "/initdb").c_str(), X_OK) == 0 && ::access((bin + "/postgres").c_str(), X_OK) == 0 &&
        bin > best) {
      best = bin;
    }
  }
  return best;
}

std::string PercentEncode(const std::string& s) {
  std::string out;
  // Room for "%", two hex digits and the terminator.
  char buf[4];
  // unsigned char matters: isalnum is undefined for negative values, and %02X would print more
  // than two digits for them.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Starts argv as the unprivileged user (when root) in folder dir, with
// standard output and error appended to log. The child dies with us.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& log, uid_t uid,
            gid_t gid) {
  std::vector<char*> args;
  // The pointers lead into argv's strings, which must stay unchanged until execve.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env_text{"LC_ALL=C"};
  // The inherited LC_ALL is left out, so the child sees only the LC_ALL=C put first.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env_text.emplace_back(*e);
  }
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // Close-on-exec drops this descriptor at execve, while the copies dup2 makes on 1 and 2 don't
  // carry the flag and stay open.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(fd);
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
  // The order matters: once setuid has given up root, the child may no longer change its groups.
  // Exit code 126 marks a failed setup, 127 a failed execve.
  if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
  if (::chdir(dir.c_str()) != 0) ::_exit(126);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::execve(args[0], args.data(), env.data());
  ::_exit(127);
}

std::string ReadLog(const std::string& path) {
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

TestPostgres* TestPostgres::Shared(std::string* missing) {
  static std::unique_ptr<TestPostgres> shared;
  static std::string failure;
  // Set before the first attempt, so a failed start is not repeated: later calls report the stored
  // failure at once.
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::string bin = FindBin();
    if (bin.empty()) {
      failure = "absent";
    } else {
      // The constructor is private, so make_unique can't reach it. When Start fails, pg's
      // destructor stops a server that was already launched.
      auto pg = std::unique_ptr<TestPostgres>(new TestPostgres());
      failure = pg->Start(bin);
      if (failure.empty()) shared = std::move(pg);
    }
  }
  if (shared) return shared.get();
  // Absent programs only fill in *missing and leave the verdict to the caller. A failed start is
  // also recorded as a failure on every call.
  if (failure == "absent") {
    if (missing) {
      *missing = "the PostgreSQL programs (initdb, postgres) are not installed under /usr/lib/postgresql; "
                 "scripts/install-deps installs them";
    }
  } else {
    ADD_FAILURE() << "test PostgreSQL did not start: " << failure;
    if (missing) *missing = "test PostgreSQL did not start";
  }
  return nullptr;
}

std::string TestPostgres::Start(const std::string& bin) {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (uid == 0) {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) return "running as root and there is no user nobody to run PostgreSQL as";
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    // The child writes its data and its socket here after giving up root, so the folder must
    // belong to that user.
    if (::chown(dir_.path().c_str(), uid, gid) != 0) return "chown " + dir_.path();
  }
  std::random_device rd;
  // Four 32-bit draws of 8 hex digits each make 32 characters, plus the terminator. Hex digits
  // need no escaping in a URI.
  char pw[33];
  std::snprintf(pw, sizeof pw, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  password_ = pw;
  std::string pwfile = dir_ / "pwfile";
  {
    std::ofstream f(pwfile);
    f << password_ << "\n";
  }
  // initdb reads this file as the unprivileged user, so that user must own it before mode 0600
  // shuts out the others.
  if (::getuid() == 0 && ::chown(pwfile.c_str(), uid, gid) != 0) return "chown " + pwfile;
  ::chmod(pwfile.c_str(), 0600);

  std::string log = dir_ / "postgres.log";
  pid_t init = Spawn({bin + "/initdb", "-D", dir_ / "data", "-U", kUser, "--pwfile=" + pwfile, "-A", "scram-sha-256",
                      "-E", "UTF8", "--locale=C", "--no-sync"},
                     dir_.path(), log, uid, gid);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // waitpid gives 0 while initdb still runs; polling instead of blocking lets the deadline apply.
  while (::waitpid(init, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(init, SIGKILL);
      ::waitpid(init, &status, 0);
      return "initdb took longer than 2 minutes";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "initdb failed: " + ReadLog(log);

  // An empty listen_addresses leaves only the socket in dir_. The three settings switched off give
  // up crash safety for speed, which throwaway data can afford.
  pid_ = Spawn({bin + "/postgres", "-D", dir_ / "data", "-k", dir_.path(), "-p", std::to_string(kPort), "-c",
                "listen_addresses=", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                "-c", "max_connections=300"},
               dir_.path(), log, uid, gid);
  // initdb creates the database postgres, so there is one to name before NewDatabase has run.
  std::string uri = URI("postgres", password_);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (PQping(uri.c_str()) != PQPING_OK) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its number may be reused; -1 keeps the destructor from
      // signalling it.
      pid_ = -1;
      return "postgres exited: " + ReadLog(log);
    }
    // pid_ stays set here, so the destructor still stops the slow server.
    if (std::chrono::steady_clock::now() > deadline) return "postgres did not accept connections within a minute";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

TestPostgres::~TestPostgres() {
  if (pid_ <= 0) return;
  // Immediate shutdown: the data is thrown away with the folder.
  ::kill(pid_, SIGQUIT);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TestPostgres::URI(const std::string& db, const std::string& password) const {
  // No host stands between "@" and "/", because libpq takes a host parameter that begins with a
  // slash as a socket folder. The path is encoded for the query, "/tmp/x" becoming "%2Ftmp%2Fx".
  // db and password go in as they are, so they must need no escaping.
  return std::string("postgresql://") + kUser + ":" + password + "@/" + db + "?host=" + PercentEncode(dir_.path()) +
         "&port=" + std::to_string(kPort);
}

std::string TestPostgres::URIWithPassword(const std::string& uri, const std::string& password) const {
  // The query goes first, then everything up to the last slash: "...@/coordinator_1?host=..."
  // leaves "coordinator_1".
  std::string db = uri.substr(0, uri.find('?'));
  db = db.substr(db.rfind('/') + 1);
  return URI(db, password);
}

std::string TestPostgres::NewDatabase() {
  std::string name = "coordinator_" + std::to_string(++databases_);
  // CREATE DATABASE needs a connection to some existing database, hence postgres. A failure is
  // recorded by EXPECT_EQ, and the URI is returned all the same.
  std::string err = Exec(URI("postgres", password_), "CREATE DATABASE " + name);
  EXPECT_EQ(err, "") << "create database " << name;
  return URI(name, password_);
}

std::string TestPostgres::Exec(const std::string& uri, const std::string& sql) {
  PGconn* c = PQconnectdb(uri.c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    // The text is copied into err before PQclear and PQfinish free the original.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  // Needed after a failed connection too, since PQconnectdb still allocates the object.
  PQfinish(c);
  return err;
}

}  // namespace emberlane::testing
