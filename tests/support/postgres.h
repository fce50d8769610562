// A PostgreSQL server of the tests' own: initdb into a temporary folder and
// postgres listening on a socket in that folder only (no TCP port), run as
// an unprivileged user when the tests run as root (PostgreSQL refuses
// root). It asks for a password, as a real deployment's would.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace emberlane::testing {

class TestPostgres {
 public:
  // The server shared by the tests of this executable, started on first
  // use and stopped when the executable exits. nullptr when the PostgreSQL
  // programs are not installed, with the reason in *missing; a server that
  // fails to start fails the calling test.
  static TestPostgres* Shared(std::string* missing);

  ~TestPostgres();

  // A new empty database; returns its URI (with the password).
  std::string NewDatabase();
  // The URI of a database with another password in it.
  std::string URIWithPassword(const std::string& uri_db, const std::string& password) const;
  const std::string& password() const { return password_; }
  // Runs SQL on the database of the URI; "" on success, else the error.
  static std::string Exec(const std::string& uri, const std::string& sql);

 private:
  TestPostgres() = default;
  std::string Start(const std::string& bin);  // "" on success, else what went wrong
  std::string URI(const std::string& db, const std::string& password) const;

  TempDir dir_;
  std::string password_;
  int pid_ = -1;
  int databases_ = 0;
};

}  // namespace emberlane::testing
