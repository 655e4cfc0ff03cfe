// A thin RAII layer over SQLite's C API for the history store: the
// connection, its statements, the write transaction, and the two ways the
// store opens its file. Open to the module's own files; nothing else
// includes this header.
//
// A connection for writing creates the file and switches it to the
// write-ahead journal, trying the switch again while other first writers
// hold the new file; every commit is flushed to disk before it returns. A
// connection for reading changes nothing, and where the journal's side files
// cannot be made reads the database file alone (see open_for_reading).
//
// Failure: every failure throws SqliteFailure, a HistoryError whose message
// reads "history database PATH: " and SQLite's own message, except a lack of
// space, which SQLite reports as a bare "disk I/O error" when it strikes the
// journal's index file: that one says "disk full". A FIFO, a device or a
// directory in the database's place is refused before SQLite opens it
// (HistoryError "history database PATH is not a regular file"). A lock not
// released within kBusyTimeoutMs fails as "database is locked".
//
// Thread-safety: a connection and its statements belong to the thread that
// made them; connections on other threads and in other processes are
// ordered by SQLite's file locks.
#pragma once

#include "core/json.h"
#include "core/text.h"
#include "history/history.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

inline constexpr int kBusyTimeoutMs = 5000;

// A failure of SQLite itself, with its extended result code, so that a read
// can tell the journal's side files at fault from the database file.
struct SqliteFailure : HistoryError {
  SqliteFailure(const std::string& message, int code) : HistoryError(message), code(code) {}
  int code;
};

bool out_of_space(int code, int system_errno);

// SQLite's shared lock on a database file, held on a handle of its own for
// a connection that takes no lock of its own (one opened as immutable).
// Without it, a writer elsewhere copying its journal into the file (which it
// does when it closes) would hand such a reader half-copied pages; the lock
// keeps that copy off, as any reader's does, and does not hold up writes
// into the journal. It is taken before the reader opens, as an immutable
// connection reads the file's header and size at once. The lock goes through
// SQLite's own file object, so that SQLite keeps count of the locks on the
// file: closing a descriptor of our own would drop every lock this process
// holds on it. Where the file system has no locks, the read goes on without.
class SharedFileLock {
 public:
  // Waits as long as the busy timeout for a writer that holds the file;
  // then throws SqliteFailure "database is locked".
  explicit SharedFileLock(const std::filesystem::path& db);
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;
  ~SharedFileLock() { sqlite3_close_v2(handle_); }  // closing the handle releases the lock

 private:
  sqlite3* handle_ = nullptr;
};

class Connection {
 public:
  Connection(const std::filesystem::path& path, int open_flags) : Connection(path, path.string(), open_flags) {}
  // `name` is what SQLite opens (a file: URI with SQLITE_OPEN_URI); `path`
  // is what the messages name.
  Connection(const std::filesystem::path& path, const std::string& name, int open_flags);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close_v2(db_); }

  sqlite3* handle() const { return db_; }

  // Keeps `lock` until this connection has closed.
  void keep(std::unique_ptr<SharedFileLock> lock) { lock_ = std::move(lock); }

  void exec(const char* sql);

  // A failure of the store's own (a stored column that does not decode).
  [[noreturn]] void fail(const std::string& message) const { throw HistoryError(describe(message)); }
  // The failure of the last SQLite call on this connection.
  [[noreturn]] void fail() const { fail_sqlite(sqlite3_errmsg(db_)); }

 private:
  [[noreturn]] void fail_sqlite(const std::string& message) const {
    const int code = sqlite3_extended_errcode(db_);
    throw SqliteFailure(describe(out_of_space(code, sqlite3_system_errno(db_)) ? "disk full" : message), code);
  }

  std::string describe(const std::string& message) const {
    return "history database " + path_.string() + ": " + message;
  }

  std::filesystem::path path_;
  std::unique_ptr<SharedFileLock> lock_;  // released after db_ is closed
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Connection& conn, const char* sql) : conn_(conn) {
    if (sqlite3_prepare_v2(conn.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) conn.fail();
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& bind(int index, std::string_view text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& bind_null(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
  }

  // Advances to the next row; false when the statement is done.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    conn_.fail();
  }

  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

  std::string text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }

  // The column as a JSON scalar of its stored kind (text, integer, real, null).
  Json value(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
      case SQLITE_INTEGER: return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column)));
      case SQLITE_FLOAT: return Json(sqlite3_column_double(stmt_, column));
      case SQLITE_NULL: return Json(nullptr);
      default: return Json(decode_utf8_lossy(text(column)));
    }
  }

  // A JSON column decoded; a column that does not decode is the caller's
  // error, not silently an empty value.
  Json json(int column, const char* name) const;

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) conn_.fail();
  }

  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE takes the write lock at once (waiting on the busy
// timeout). A deferred transaction that reads first and writes later cannot
// wait for the lock under WAL: it fails at once with SQLITE_BUSY when
// another writer committed in between, and the run would be lost.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& conn) : conn_(conn) { conn_.exec("BEGIN IMMEDIATE"); }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (!done_) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    conn_.exec("COMMIT");
    done_ = true;
  }

 private:
  Connection& conn_;
  bool done_ = false;
};

// A connection for writing: creates the file, switches it to the
// write-ahead journal and flushes every commit in full.
std::unique_ptr<Connection> open_for_writing(const std::filesystem::path& db);

// What a read asks first of a fresh connection: the connection back when
// the store is in it, else null. It is the read's first touch of the file,
// where a journal's side files that cannot be made show.
using FirstRead = std::unique_ptr<Connection> (*)(std::unique_ptr<Connection>);

// A connection for reading, or null when nothing was stored yet: no file
// (a missing directory is still the caller's error, as opening there would
// be), or `first_read` found nothing. A read changes nothing: not the file,
// not the journal mode, not the schema, so it works on a file it cannot
// write (SQLite opens such a file read-only) and never waits for a writer's
// lock (but for the fallback below).
//
// Where the journal's side files cannot be made (a read-only folder or
// mount, a full disk) and the journal holds nothing, the database file is
// the whole history: it is then read as immutable, which needs no side file,
// under the shared lock SQLite's readers take on the file, which lets a
// writer elsewhere go on writing into its journal. A journal with frames in
// it cannot be read without its index, and reading the file alone would
// show the history without its latest changes: that read fails with
// SQLite's error. Such a journal may be another process's write under way,
// whose side files a normal open can use: it is tried again, and waited for
// as long as the busy timeout while that process rebuilds the journal's
// index, which a reader that cannot write must not do itself.
std::unique_ptr<Connection> open_for_reading(const std::filesystem::path& db, FirstRead first_read);

}  // namespace corvane
