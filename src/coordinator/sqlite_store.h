// The Store on SQLite: one database file in WAL mode, so that the
// operator's commands (invite, label, remove, revoke) can change it while
// the server runs. The schema is versioned
// with PRAGMA user_version and brought up to date by the migrations in
// sqlite_store.cpp when the file is opened.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "coordinator/store.h"

namespace emberlane::coordinator {

// The schema version this program writes.
inline constexpr int kSchemaVersion = 2;

// Opens (creating it with mode 0600 when missing) and migrates the database
// at path. One connection, used by one thread at a time.
Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path);

}  // namespace emberlane::coordinator
