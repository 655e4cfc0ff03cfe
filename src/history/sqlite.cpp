#include "history/sqlite.h"

#include "core/files.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace corvane {
namespace fs = std::filesystem;

namespace {

// `text` with the bare tokens NaN, Infinity and -Infinity (outside strings)
// replaced by null; nullopt when there are none.
std::optional<std::string> without_non_finite(std::string_view text) {
  static constexpr std::string_view kTokens[] = {"NaN", "Infinity", "-Infinity"};
  std::string out;
  size_t copied = 0;  // text before this offset is in `out`
  scan_json_text(text, [&](size_t i) {
    for (std::string_view token : kTokens) {
      if (text.substr(i, token.size()) == token) {
        out.append(text, copied, i - copied);
        out += "null";
        copied = i + token.size();
        return token.size();
      }
    }
    return size_t{1};
  });
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

bool out_of_space(int code, int system_errno) {
  const int primary = code & 0xff;
  return primary == SQLITE_FULL || ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) &&
                                    (system_errno == ENOSPC || system_errno == EDQUOT));
}

SharedFileLock::SharedFileLock(const fs::path& db) {
  if (sqlite3_open_v2(db.c_str(), &handle_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return;  // the reader's own open will say what is wrong
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(handle_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    const int rc = file->pMethods->xLock(file, SQLITE_LOCK_SHARED);
    if (rc != SQLITE_BUSY) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      sqlite3_close_v2(handle_);
      handle_ = nullptr;
      throw SqliteFailure("history database " + db.string() + ": " + sqlite3_errstr(rc), rc);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Connection::Connection(const fs::path& path, const std::string& name, int open_flags) : path_(path) {
  // SQLite would block for ever reading a FIFO in the database's place,
  // holding up every request that touches the history.
  if (const auto problem = state_file_problem(path, "history database")) throw HistoryError(*problem);
  const int rc = sqlite3_open_v2(name.c_str(), &db_, open_flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (out_of_space(code, db_ ? sqlite3_system_errno(db_) : 0)) message = "disk full";
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteFailure(describe(message), code);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

void Connection::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    fail_sqlite(message);
  }
}

Json Statement::json(int column, const char* name) const {
  const std::string stored = text(column);
  try {
    return parse_json(stored);
  } catch (const std::exception& e) {
    // Non-finite measurements are written as NaN / Infinity, which strict
    // JSON readers refuse; read them as null rather than lose the run.
    if (auto lenient = without_non_finite(stored)) {
      try {
        return parse_json(*lenient);
      } catch (const std::exception&) {
      }
    }
    conn_.fail(std::string("stored column ") + name + " does not decode: " + e.what());
  }
}

std::unique_ptr<Connection> open_for_writing(const fs::path& db) {
  auto conn = std::make_unique<Connection>(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Switching a new file to the journal needs the file to itself, and SQLite
  // answers "database is locked" at once, without its busy wait, while other
  // first writers are reading it: the switch is tried again for as long as
  // the busy timeout, or that run would be lost.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    try {
      conn->exec("PRAGMA journal_mode=WAL");
      break;
    } catch (const SqliteFailure& failure) {
      if ((failure.code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Every commit is flushed to the journal before it returns: a run id that
  // was handed out must survive a power cut, or the same id would be given
  // to the next run. NORMAL would skip that flush, leaving commits made while
  // other connections keep the file open to the next checkpoint.
  conn->exec("PRAGMA synchronous=FULL");
  return conn;
}

namespace {

// Reading a database that was never written gives the empty answer without
// creating the file. A missing directory is still the caller's error, as
// opening there would be.
bool nothing_stored_yet(const fs::path& db) {
  std::error_code ec;
  if (fs::exists(fs::status(db, ec))) return false;
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  const fs::path dir = db.parent_path().empty() ? fs::path(".") : db.parent_path();
  return fs::is_directory(dir, ec);
}

// Whether a failed read may lie with the write-ahead journal's side files
// rather than with the database file: a read of a WAL database makes the
// -wal and -shm files beside it when they are missing, which fails in a
// folder it cannot write (SQLITE_READONLY, SQLITE_CANTOPEN) and on a full
// disk (SQLITE_IOERR, SQLITE_FULL). A damaged file, a lock and the like are
// told apart by their codes and go to the caller as they are.
bool side_files_may_be_at_fault(int code) {
  switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL: return true;
    default: return false;
  }
}

// Whether the database file alone is the whole history: the write-ahead
// journal is missing or holds no frame after its 32-byte header, and there
// is no rollback journal of an interrupted write to undo.
bool journal_is_empty(const fs::path& db) {
  for (const auto& [suffix, header] : {std::pair{"-wal", 32}, std::pair{"-journal", 0}}) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(db.string() + suffix, ec);
    if (ec ? ec != std::errc::no_such_file_or_directory : size > static_cast<std::uintmax_t>(header)) return false;
  }
  return true;
}

// `path` as a file: URI with `query`; SQLite reads parameters only from a
// URI. Every byte but the unreserved ones and "/" is escaped, so that "?",
// "#" and "%" in a name stay part of the path.
std::string file_uri(const fs::path& path, const char* query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::error_code ec;
  fs::path full = fs::absolute(path, ec);
  if (ec) full = path;
  // An absolute path follows an empty authority, so that a path starting
  // with "//" is not read as a host.
  std::string uri = full.is_absolute() ? "file://" : "file:";
  for (const unsigned char c : full.string()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri + "?" + query;
}

}  // namespace

std::unique_ptr<Connection> open_for_reading(const fs::path& db, FirstRead first_read) {
  if (nothing_stored_yet(db)) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (int attempt = 1;; ++attempt) {
    try {
      return first_read(std::make_unique<Connection>(db, SQLITE_OPEN_READWRITE));
    } catch (const SqliteFailure& failure) {
      if (!side_files_may_be_at_fault(failure.code)) throw;
      const std::exception_ptr original = std::current_exception();
      auto lock = std::make_unique<SharedFileLock>(db);
      std::unique_ptr<Connection> conn;
      try {
        conn = std::make_unique<Connection>(db, file_uri(db, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        conn->keep(std::move(lock));
      } catch (const HistoryError&) {
        // The file itself cannot be opened either (a missing folder, no right
        // to read it): the first error says why.
        std::rethrow_exception(original);
      }
      if (journal_is_empty(db)) return first_read(std::move(conn));
      if (failure.code == SQLITE_READONLY_RECOVERY && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else if (attempt >= 3) {
        std::rethrow_exception(original);
      }
    }
  }
}

}  // namespace corvane
