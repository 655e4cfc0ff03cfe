// The history's tables and indexes, and the connections the store
// operations use: one for a write, which brings a file of any earlier
// version up to the current schema, and one for a read, which never does.
// Open to the module's own files; nothing else includes this header.
//
// The current schema is the documented one (projects, runs) plus the runs'
// request column and two covering indexes for the list queries. A file
// written before any of those gets what it lacks at its first write, inside
// a write transaction; its old rows read with a null request.
//
// Failure: as the SQLite layer's (history/sqlite.h).
// Thread-safety: as the SQLite layer's.
#pragma once

#include "history/sqlite.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace corvane {

// A connection for one write, to a file that has the whole schema.
std::unique_ptr<Connection> connect_for_writing(const std::filesystem::path& db);

// A connection for reading, or null when nothing was stored yet (no file,
// or a file without the tables). The list queries are fastest with the
// covering indexes but correct without them.
std::unique_ptr<Connection> connect_for_reading(const std::filesystem::path& db);

// What `read` makes of a reading connection (null when nothing is stored
// yet). A reader that cannot write the journal's side files may find, in the
// middle of its queries, that a writer elsewhere has left the journal's index
// to be rebuilt, which only a writer may do (SQLITE_READONLY_RECOVERY): the
// read then starts again on a fresh connection, for as long as the busy
// timeout. A read changes nothing, so running it again is safe.
template <class Read>
auto read_history(const std::filesystem::path& db, Read&& read) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    try {
      return read(connect_for_reading(db));
    } catch (const SqliteFailure& failure) {
      if (failure.code != SQLITE_READONLY_RECOVERY || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether the runs table keeps each run's request: files written before it
// did have no such column.
bool has_request_column(Connection& conn);

}  // namespace corvane
