#include "history/history.h"
#include "history/history_internal.h"

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "specs_and_rules/engine.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  key     TEXT PRIMARY KEY,
  name    TEXT NOT NULL,
  created TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runs (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  ts          TEXT NOT NULL,
  project_key TEXT NOT NULL,
  file_name   TEXT NOT NULL,
  file_path   TEXT,
  file_size   INTEGER,
  file_sig    TEXT,
  verdict     TEXT NOT NULL,
  n_pass      INTEGER NOT NULL,
  n_fail      INTEGER NOT NULL,
  n_warn      INTEGER NOT NULL,
  specs       TEXT NOT NULL,
  properties  TEXT NOT NULL,
  reports     TEXT NOT NULL,
  request     TEXT
);
CREATE INDEX IF NOT EXISTS idx_runs_project ON runs (project_key, ts);
-- The two covering indexes keep the list queries inside small, ordered
-- index pages: runs rows carry their whole properties and reports and lie
-- scattered through the file.
CREATE INDEX IF NOT EXISTS idx_runs_project_verdict ON runs (project_key, ts, verdict);
CREATE INDEX IF NOT EXISTS idx_runs_summary
  ON runs (project_key, ts, id, file_name, file_size, verdict, n_pass, n_fail, n_warn, specs);
)sql";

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

// ---------------------------------------------------------------------------
// A thin RAII layer over the SQLite C API. Every failure becomes a
// HistoryError carrying SQLite's own message, except a lack of space, which
// SQLite reports as a bare "disk I/O error" when it strikes the journal's
// index file: that one says "disk full".

// A failure of SQLite itself, with its extended result code, so that a read
// can tell the journal's side files at fault from the database file.
struct SqliteFailure : HistoryError {
  SqliteFailure(const std::string& message, int code) : HistoryError(message), code(code) {}
  int code;
};

bool out_of_space(int code, int system_errno) {
  const int primary = code & 0xff;
  return primary == SQLITE_FULL || ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) &&
                                    (system_errno == ENOSPC || system_errno == EDQUOT));
}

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
  explicit SharedFileLock(const fs::path& db) {
    if (sqlite3_open_v2(db.c_str(), &handle_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      return;  // the reader's own open will say what is wrong
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(handle_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
      return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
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
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;
  ~SharedFileLock() { sqlite3_close_v2(handle_); }  // closing the handle releases the lock

 private:
  sqlite3* handle_ = nullptr;
};

class Connection {
 public:
  Connection(const fs::path& path, int open_flags) : Connection(path, path.string(), open_flags) {}
  // `name` is what SQLite opens (a file: URI with SQLITE_OPEN_URI); `path`
  // is what the messages name.
  Connection(const fs::path& path, const std::string& name, int open_flags) : path_(path) {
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
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close_v2(db_); }

  sqlite3* handle() const { return db_; }

  // Keeps `lock` until this connection has closed.
  void keep(std::unique_ptr<SharedFileLock> lock) { lock_ = std::move(lock); }

  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : sqlite3_errmsg(db_);
      sqlite3_free(error);
      fail_sqlite(message);
    }
  }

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

  fs::path path_;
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
  Json json(int column, const char* name) const {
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

// Whether the runs table keeps each run's request: files written before it
// did have no such column.
bool has_request_column(Connection& conn) {
  Statement probe(conn, "SELECT count(*) FROM pragma_table_info('runs') WHERE name = 'request'");
  probe.step();
  return probe.integer(0) == 1;
}

// "%text%" for LIKE with ESCAPE '\': the text's own "%", "_" and "\" match
// only themselves.
std::string like_containing(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// A connection for one write: creates the file, switches it to the
// write-ahead journal and adds whatever part of the schema is missing.
std::unique_ptr<Connection> _connect(const fs::path& db) {
  auto conn = std::make_unique<Connection>(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Switching a new file to the journal needs the file to itself, and SQLite
  // answers "database is locked" at once, without its busy wait, while other
  // first writers are reading it: the switch is tried again for as long as
  // the busy timeout, or that run would be lost.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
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
  // Creating the schema is a write. It runs inside a write transaction and
  // only when something is missing, so that concurrent first uses of a new
  // file queue on the lock. A file in the plain documented schema gets the
  // two covering indexes here, at its first write; reads never build them.
  auto schema_complete = [&] {
    Statement probe(
        *conn,
        "SELECT (SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('projects', 'runs'))"
        " OR (type = 'index' AND name IN ('idx_runs_project', 'idx_runs_project_verdict', 'idx_runs_summary')))"
        " + (SELECT count(*) FROM pragma_table_info('runs') WHERE name = 'request')");
    probe.step();
    return probe.integer(0) == 6;
  };
  if (!schema_complete()) {
    WriteTransaction tx(*conn);
    conn->exec(SCHEMA);
    // The runs of an earlier version gain the request column, null in their
    // rows. Asked again inside the transaction: a connection that queued on
    // the lock finds the column its predecessor added.
    if (!has_request_column(*conn)) conn->exec("ALTER TABLE runs ADD COLUMN request TEXT");
    tx.commit();
  }
  return conn;
}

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
  static constexpr char HEX[] = "0123456789ABCDEF";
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
      uri += HEX[c >> 4];
      uri += HEX[c & 0xF];
    }
  }
  return uri + "?" + query;
}

// `conn` when the history's tables are in it, else null.
std::unique_ptr<Connection> with_tables(std::unique_ptr<Connection> conn) {
  Statement tables(*conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('projects', 'runs')");
  tables.step();
  if (tables.integer(0) != 2) return nullptr;
  return conn;
}

// A connection for reading, or null when nothing was stored yet (no file, or
// a file without the tables). A read changes nothing: not the file, not the
// journal mode, not the schema, so it works on a file it cannot write (SQLite
// opens such a file read-only) and never waits for a writer's lock (but for
// the fallback below). The list queries are fastest with the covering indexes
// but correct without them.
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
std::unique_ptr<Connection> _connect_for_reading(const fs::path& db) {
  if (nothing_stored_yet(db)) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  for (int attempt = 1;; ++attempt) {
    try {
      return with_tables(std::make_unique<Connection>(db, SQLITE_OPEN_READWRITE));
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
      if (journal_is_empty(db)) return with_tables(std::move(conn));
      if (failure.code == SQLITE_READONLY_RECOVERY && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else if (attempt >= 3) {
        std::rethrow_exception(original);
      }
    }
  }
}

std::string base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::int64_t count_of(const Json& counts, const char* status) {
  const Json& n = member_or_null(counts, status);
  if (n.is_null()) return 0;
  if (n.is_number_float()) return static_cast<std::int64_t>(n.get<double>());
  if (n.is_number()) return n.get<std::int64_t>();
  if (n.is_boolean()) return n.get<bool>() ? 1 : 0;
  throw HistoryError("a report count is not a number");
}

}  // namespace

// ---------------------------------------------------------------------------
// Location

fs::path resolve_db_path() {
  if (const char* env = std::getenv("CORVANE_HISTORY_DB"); env && *env) return fs::path(env);
  const fs::path dir = data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir))
    throw HistoryError("Cannot create the data directory " + dir.string() + ": " +
                       (ec ? ec.message() : std::string("not a directory")));
  return dir / "history.db";
}

namespace {
std::mutex settle_mutex;
std::optional<fs::path> settled_path;  // guarded by settle_mutex; never reset once set
}  // namespace

const fs::path& init_history() {
  std::lock_guard lock(settle_mutex);
  if (!settled_path) settled_path = resolve_db_path();
  return *settled_path;
}

// ---------------------------------------------------------------------------
// Helpers of recording

Totals _totals(const Json& reports) {
  Totals totals;
  if (!reports.is_array()) return totals;
  for (const Json& report : reports) {
    // A skipped check is no pass, in reports stored before its count too.
    const Json counts = report_counts(report);
    totals.n_pass += count_of(counts, "PASS");
    totals.n_fail += count_of(counts, "FAIL");
    totals.n_warn += count_of(counts, "WARN");
  }
  return totals;
}

std::optional<std::pair<std::int64_t, std::string>> file_signature(const std::string& path) {
  const std::optional<struct stat> st = stat_file(path);
  if (!st) return std::nullopt;
  // Whole seconds truncated toward zero, also before the epoch.
  std::int64_t mtime = st->st_mtim.tv_sec;
  if (mtime < 0 && st->st_mtim.tv_nsec > 0) mtime += 1;
  const auto size = static_cast<std::int64_t>(st->st_size);
  return std::make_pair(size, std::to_string(size) + "-" + std::to_string(mtime));
}

// ---------------------------------------------------------------------------
// Operations

namespace {
// The bytes of the file's path. A result that went through JSON carries
// them only in resolved_path_raw: its resolved_path shows bytes that are
// not UTF-8 as U+FFFD, and that text names no file.
std::string exact_resolved_path(const Json& result) {
  const Json& raw = member_or_null(result, "resolved_path_raw");
  if (raw.is_string())
    if (auto bytes = unescape_bytes(raw.get_ref<const std::string&>())) return *bytes;
  return text_or_empty(member_or_null(result, "resolved_path"));
}
}  // namespace

namespace {

// A run's row as read from its result. A single run makes it before its
// write transaction starts, so that the file's stat and the encoding of the
// JSON columns do not hold the database's write lock, and a result that
// cannot be stored leaves the database as it was.
struct RunRow {
  std::string key, display_name, file_name, stored_path;
  std::optional<std::pair<std::int64_t, std::string>> sig;
  std::string verdict;
  Totals totals;
  std::string specs_json, properties_json, reports_json;
  std::optional<std::string> request_json;
};

// A result that carries the file's `size` and `signature` (a batch line,
// read where the file itself may not be reachable) is stored with them.
// `request`, when an object, is kept with the run.
RunRow run_row(const Json& result, const Json& request) {
  RunRow row;
  const Json& reports = member_or_null(result, "reports");
  const std::string path = text_or_empty(member_or_null(result, "path"));
  row.stored_path = exact_resolved_path(result);
  if (row.stored_path.empty()) row.stored_path = path;
  row.file_name = base_name(path.empty() ? row.stored_path : path);
  if (row.file_name.empty()) row.file_name = "file";

  row.key = normalize_project_key(row.file_name);
  row.display_name = _pretty_project_name(row.file_name);
  const Json& given_size = member_or_null(result, "size");
  const Json& given_sig = member_or_null(result, "signature");
  if (given_size.is_number_integer() && given_sig.is_string())
    row.sig = std::make_pair(given_size.get<std::int64_t>(), given_sig.get<std::string>());
  else
    row.sig = file_signature(row.stored_path);
  row.totals = _totals(reports);
  Json specs = Json::array();
  for (const Json& report : reports) {
    if (!report.is_object()) throw HistoryError("a report is not an object");
    auto it = report.find("spec_name");
    specs.push_back(it == report.end() ? Json("Spec") : *it);
  }
  row.verdict = overall_verdict(reports);
  const Json& properties = member_or_null(result, "properties");
  row.properties_json = dump_json(properties.is_null() ? Json::object() : properties);
  row.reports_json = dump_json(reports);
  row.specs_json = dump_json(specs);
  if (request.is_object()) row.request_json = dump_json(request);
  return row;
}

// One run inserted within the caller's transaction; its id.
std::int64_t insert_run(Connection& conn, const RunRow& row, const std::string& ts) {
  Statement(conn, "INSERT INTO projects (key, name, created) VALUES (?, ?, ?) ON CONFLICT (key) DO NOTHING")
      .bind(1, row.key)
      .bind(2, row.display_name)
      .bind(3, ts)
      .step();
  Statement insert(conn,
                   "INSERT INTO runs (ts, project_key, file_name, file_path, file_size, file_sig, verdict,"
                   " n_pass, n_fail, n_warn, specs, properties, reports, request)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, ts).bind(2, row.key).bind(3, row.file_name).bind(4, row.stored_path);
  if (row.sig) {
    insert.bind(5, row.sig->first).bind(6, row.sig->second);
  } else {
    insert.bind_null(5).bind_null(6);
  }
  insert.bind(7, row.verdict).bind(8, row.totals.n_pass).bind(9, row.totals.n_fail).bind(10, row.totals.n_warn);
  insert.bind(11, row.specs_json).bind(12, row.properties_json).bind(13, row.reports_json);
  if (row.request_json) {
    insert.bind(14, *row.request_json);
  } else {
    insert.bind_null(14);
  }
  insert.step();
  return sqlite3_last_insert_rowid(conn.handle());
}

bool has_reports(const Json& result) {
  const Json& reports = member_or_null(result, "reports");
  return reports.is_array() && !reports.empty();
}

}  // namespace

std::int64_t record_run(const Json& result, const fs::path& db, const Json& request) {
  try {
    if (!has_reports(result)) return 0;
    const RunRow row = run_row(result, request);
    const std::string ts = utc_timestamp_now();
    auto conn = _connect(db);
    WriteTransaction tx(*conn);
    const std::int64_t id = insert_run(*conn, row, ts);
    tx.commit();
    return id;
  } catch (...) {
    return 0;
  }
}

namespace {

// The time a result asks to be stored with: `ts` when it is a timestamp in
// the form this program writes (so that stored times still compare as
// text), else `now`.
std::string time_of(const Json& result, const std::string& now) {
  const Json& given = member_or_null(result, "ts");
  if (!given.is_string()) return now;
  const std::string& text = given.get_ref<const std::string&>();
  const auto us = parse_iso_timestamp_us(text);
  if (!us) return now;
  return format_utc_timestamp(std::chrono::system_clock::time_point(std::chrono::microseconds(*us))) == text ? text
                                                                                                            : now;
}

// The id of a run stored already for the same file, signature, time and
// targets, or 0. Asked inside the write transaction, so two recordings of
// one run cannot both miss it.
std::int64_t stored_run(Connection& conn, const RunRow& row, const std::string& ts) {
  Statement query(conn,
                  "SELECT id FROM runs WHERE project_key = ? AND ts = ? AND file_path IS ? AND file_sig IS ?"
                  " AND specs = ? ORDER BY id LIMIT 1");
  query.bind(1, row.key).bind(2, ts).bind(3, row.stored_path);
  if (row.sig) {
    query.bind(4, row.sig->second);
  } else {
    query.bind_null(4);
  }
  query.bind(5, row.specs_json);
  return query.step() ? query.integer(0) : 0;
}

}  // namespace

RecordedRuns record_runs(const std::vector<Json>& results, const fs::path& db) {
  RecordedRuns recorded;
  const std::string now = utc_timestamp_now();
  auto conn = _connect(db);
  WriteTransaction tx(*conn);
  // One row at a time: a batch's encoded rows all at once would double what
  // it holds. Its results carry their files' signatures, so no stat waits
  // on the lock.
  for (const Json& result : results) {
    if (!has_reports(result)) {
      recorded.ids.push_back(0);
      continue;
    }
    const RunRow row = run_row(result, member_or_null(result, "request"));
    const std::string ts = time_of(result, now);
    if (result.contains("ts"))
      if (const std::int64_t id = stored_run(*conn, row, ts)) {
        recorded.ids.push_back(id);
        ++recorded.already;
        continue;
      }
    recorded.ids.push_back(insert_run(*conn, row, ts));
  }
  tx.commit();
  return recorded;
}

Json list_projects(const fs::path& db, std::string_view search) {
  Json projects = Json::array();
  auto conn = _connect_for_reading(db);
  if (!conn) return projects;
  const std::string wanted = trim_unicode(search);
  // One pass over the covering index (project_key, ts, verdict) gives each
  // project's count, latest timestamp and, as the bare column beside max(),
  // the verdict of a run with that timestamp. The runs table itself, whose
  // rows carry the large JSON columns, is not touched.
  // A search keeps the projects whose name, or the file name of one of
  // whose runs, contains the text; the file names are read from
  // idx_runs_summary, not from the large rows.
  std::string sql =
      "SELECT p.key, p.name, g.runs, g.last_ts, g.last_verdict"
      " FROM (SELECT project_key, count(*) AS runs, max(ts) AS last_ts, verdict AS last_verdict"
      "       FROM runs GROUP BY project_key) AS g"
      " JOIN projects AS p ON p.key = g.project_key";
  if (!wanted.empty())
    sql +=
        " WHERE p.name LIKE ?1 ESCAPE '\\' OR EXISTS (SELECT 1 FROM runs AS r"
        "       WHERE r.project_key = p.key AND r.file_name LIKE ?1 ESCAPE '\\')";
  sql += " ORDER BY g.last_ts DESC, p.key";
  Statement query(*conn, sql.c_str());
  if (!wanted.empty()) query.bind(1, like_containing(wanted));
  while (query.step()) {
    Json row = Json::object();
    row["key"] = query.value(0);
    row["name"] = query.value(1);
    row["runs"] = query.value(2);
    row["last_ts"] = query.value(3);
    row["last_verdict"] = query.value(4);
    projects.push_back(std::move(row));
  }
  return projects;
}

namespace {
// A run's summary from the first nine columns of a query (id, ts, file_name,
// file_size, verdict, n_pass, n_fail, n_warn, specs). Successive runs mostly
// check the same specs: each distinct list is decoded once.
Json run_summary_row(Statement& query, std::unordered_map<std::string, Json>& decoded_specs) {
  static constexpr const char* SCALARS[] = {"id",      "ts",     "file_name", "file_size",
                                            "verdict", "n_pass", "n_fail",    "n_warn"};
  Json row = Json::object();
  int column = 0;
  for (const char* name : SCALARS) row[name] = query.value(column++);
  auto [it, fresh] = decoded_specs.try_emplace(query.text(column));
  if (fresh) it->second = query.json(column, "specs");
  row["specs"] = it->second;
  return row;
}
}  // namespace

Json list_runs(std::string_view project_key, const fs::path& db) {
  Json runs = Json::array();
  auto conn = _connect_for_reading(db);
  if (!conn) return runs;
  // Served from idx_runs_summary alone: a project's runs lie scattered
  // through the table between other projects' large rows, but side by side
  // in that index.
  Statement query(*conn,
                  "SELECT id, ts, file_name, file_size, verdict, n_pass, n_fail, n_warn, specs"
                  " FROM runs WHERE project_key = ? ORDER BY ts DESC, id DESC");
  query.bind(1, project_key);
  std::unordered_map<std::string, Json> decoded_specs;
  while (query.step()) {
    Json row = run_summary_row(query, decoded_specs);
    runs.push_back(std::move(row));
  }
  return runs;
}

Json get_run(std::int64_t run_id, const fs::path& db) {
  auto conn = _connect_for_reading(db);
  if (!conn) return nullptr;
  // A file of an earlier version, read without being written, has no
  // request column: its runs read with a null request.
  const std::string request_column = has_request_column(*conn) ? "request" : "NULL";
  const std::string sql =
      "SELECT id, ts, project_key, file_name, file_path, file_size, file_sig, verdict,"
      " n_pass, n_fail, n_warn, specs, properties, reports, " +
      request_column + " FROM runs WHERE id = ?";
  Statement query(*conn, sql.c_str());
  query.bind(1, run_id);
  if (!query.step()) return nullptr;
  static constexpr const char* SCALARS[] = {"id",       "ts",      "project_key", "file_name", "file_path", "file_size",
                                            "file_sig", "verdict", "n_pass",      "n_fail",    "n_warn"};
  Json run = Json::object();
  int column = 0;
  for (const char* name : SCALARS) run[name] = query.value(column++);
  run["specs"] = query.json(column++, "specs");
  run["properties"] = query.json(column++, "properties");
  run["reports"] = query.json(column++, "reports");
  // file_path shows the stored bytes as text; these find the file again.
  run["file_path_raw"] = run["file_path"].is_null() ? Json() : Json(escape_bytes(query.text(4)));
  run["request"] = query.value(column).is_null() ? Json() : query.json(column, "request");
  return run;
}

Json find_runs(std::string_view search, std::int64_t limit, const fs::path& db) {
  Json runs = Json::array();
  auto conn = _connect_for_reading(db);
  if (!conn) return runs;
  const std::string wanted = trim_unicode(search);
  // idx_runs_summary holds every column read from runs, so the scan and the
  // sort stay in its pages.
  Statement query(*conn,
                  "SELECT r.id, r.ts, r.file_name, r.file_size, r.verdict, r.n_pass, r.n_fail, r.n_warn, r.specs,"
                  " r.project_key, coalesce(p.name, r.project_key)"
                  " FROM runs AS r LEFT JOIN projects AS p ON p.key = r.project_key"
                  " WHERE r.file_name LIKE ?1 ESCAPE '\\' OR p.name LIKE ?1 ESCAPE '\\'"
                  " ORDER BY r.ts DESC, r.id DESC LIMIT ?2");
  query.bind(1, like_containing(wanted)).bind(2, limit);
  std::unordered_map<std::string, Json> decoded_specs;
  while (query.step()) {
    Json row = run_summary_row(query, decoded_specs);
    row["project_key"] = query.value(9);
    row["project_name"] = query.value(10);
    runs.push_back(std::move(row));
  }
  return runs;
}

bool rename_project(std::string_view key, std::string_view name, const fs::path& db) {
  const std::string trimmed = trim_unicode(name);
  if (trimmed.empty()) return false;
  auto conn = _connect(db);
  WriteTransaction tx(*conn);
  Statement(*conn, "UPDATE projects SET name = ? WHERE key = ?").bind(1, trimmed).bind(2, key).step();
  tx.commit();
  return true;
}

void delete_run(std::int64_t run_id, const fs::path& db) {
  auto conn = _connect(db);
  WriteTransaction tx(*conn);
  Statement(*conn, "DELETE FROM runs WHERE id = ?").bind(1, run_id).step();
  tx.commit();
}

void delete_project(std::string_view key, const fs::path& db) {
  auto conn = _connect(db);
  WriteTransaction tx(*conn);
  Statement(*conn, "DELETE FROM runs WHERE project_key = ?").bind(1, key).step();
  Statement(*conn, "DELETE FROM projects WHERE key = ?").bind(1, key).step();
  tx.commit();
}

}  // namespace corvane
