// The Store on PostgreSQL, for several coordinators serving the same
// networks from one database (behind one public URL), or a coordinator
// whose operators keep their data there.
//
// Every statement takes its values as parameters. The schema is versioned
// in the table emberlane_schema and brought up to date when a store is
// opened, under an advisory lock so that instances starting together do
// not race. Joins lock the invite's row and then the network's row: an
// invite's uses run out exactly once and virtual IPs stay unique whichever
// instance handles the join; a transaction that loses a race is run again.
//
// Changes reach the other instances with NOTIFY on the channel
// emberlane_changes, sent in the transaction that makes them, so that they
// arrive once it commits and in commit order; ChangesSince hands on those
// that other connections sent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "coordinator/store.h"

namespace emberlane::coordinator {

// The schema version this program writes into a PostgreSQL database.
inline constexpr int kPgSchemaVersion = 1;

// Whether db names a PostgreSQL database (postgres:// or postgresql://)
// rather than a SQLite file.
bool IsDatabaseURI(std::string_view db);

// The URI without its password (in the user part or as a parameter), for
// messages and logs.
std::string RedactURI(std::string_view uri);

// Connects to the database at uri and brings its schema up to date. One
// connection, used by one thread at a time. Errors name the database by
// its redacted URI and fit on one line.
Result<std::unique_ptr<Store>> OpenPgStore(const std::string& uri);

// The SQLite file at path when db is a path (as OpenSqliteStore), the
// PostgreSQL database when it is a URI.
Result<std::unique_ptr<Store>> OpenStore(const std::string& db);

struct CopyCounts {
  int64_t networks = 0, invites = 0, members = 0;
};

// Copies everything a SQLite coordinator keeps (networks, invites, members
// with their token digests, virtual IPs, labels and announcements, retired
// addresses, settings) into the PostgreSQL database at uri, in one
// transaction. The database must hold no coordinator data yet. The SQLite
// file is brought up to date first and otherwise only read.
Result<CopyCounts> CopySqliteToPg(const std::string& sqlite_path, const std::string& uri);

}  // namespace emberlane::coordinator
