#include "history/schema.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema = R"sql(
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

// `conn` when the history's tables are in it, else null.
std::unique_ptr<Connection> with_tables(std::unique_ptr<Connection> conn) {
  Statement tables(*conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('projects', 'runs')");
  tables.step();
  if (tables.integer(0) != 2) return nullptr;
  return conn;
}

}  // namespace

bool has_request_column(Connection& conn) {
  Statement probe(conn, "SELECT count(*) FROM pragma_table_info('runs') WHERE name = 'request'");
  probe.step();
  return probe.integer(0) == 1;
}

std::unique_ptr<Connection> connect_for_writing(const fs::path& db) {
  auto conn = open_for_writing(db);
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
    conn->exec(kSchema);
    // The runs of an earlier version gain the request column, null in their
    // rows. Asked again inside the transaction: a connection that queued on
    // the lock finds the column its predecessor added.
    if (!has_request_column(*conn)) conn->exec("ALTER TABLE runs ADD COLUMN request TEXT");
    tx.commit();
  }
  return conn;
}

std::unique_ptr<Connection> connect_for_reading(const fs::path& db) { return open_for_reading(db, with_tables); }

}  // namespace corvane
