// The store operations: recording runs and reading them back, over the
// SQLite layer (history/sqlite.h) and the schema (history/schema.h).
#include "history/history.h"
#include "history/history_internal.h"
#include "history/schema.h"
#include "history/sqlite.h"

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "specs_and_rules/engine.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

namespace corvane {
namespace fs = std::filesystem;

namespace {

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

Totals verdict_totals(const Json& reports) {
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
  row.display_name = pretty_project_name(row.file_name);
  const Json& given_size = member_or_null(result, "size");
  const Json& given_sig = member_or_null(result, "signature");
  if (given_size.is_number_integer() && given_sig.is_string())
    row.sig = std::make_pair(given_size.get<std::int64_t>(), given_sig.get<std::string>());
  else
    row.sig = file_signature(row.stored_path);
  row.totals = verdict_totals(reports);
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
    auto conn = connect_for_writing(db);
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
  auto conn = connect_for_writing(db);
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
  return read_history(db, [&](std::unique_ptr<Connection> conn) -> Json {
    Json projects = Json::array();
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
  });
}

namespace {
// A run's summary from the first nine columns of a query (id, ts, file_name,
// file_size, verdict, n_pass, n_fail, n_warn, specs). Successive runs mostly
// check the same specs: each distinct list is decoded once.
Json run_summary_row(Statement& query, std::unordered_map<std::string, Json>& decoded_specs) {
  static constexpr const char* kScalars[] = {"id",      "ts",     "file_name", "file_size",
                                             "verdict", "n_pass", "n_fail",    "n_warn"};
  Json row = Json::object();
  int column = 0;
  for (const char* name : kScalars) row[name] = query.value(column++);
  auto [it, fresh] = decoded_specs.try_emplace(query.text(column));
  if (fresh) it->second = query.json(column, "specs");
  row["specs"] = it->second;
  return row;
}
}  // namespace

Json list_runs(std::string_view project_key, const fs::path& db) {
  return read_history(db, [&](std::unique_ptr<Connection> conn) -> Json {
    Json runs = Json::array();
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
  });
}

Json get_run(std::int64_t run_id, const fs::path& db) {
  return read_history(db, [&](std::unique_ptr<Connection> conn) -> Json {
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
    static constexpr const char* kScalars[] = {"id",        "ts",        "project_key", "file_name",
                                               "file_path", "file_size", "file_sig",    "verdict",
                                               "n_pass",    "n_fail",    "n_warn"};
    Json run = Json::object();
    int column = 0;
    for (const char* name : kScalars) run[name] = query.value(column++);
    run["specs"] = query.json(column++, "specs");
    run["properties"] = query.json(column++, "properties");
    run["reports"] = query.json(column++, "reports");
    // file_path shows the stored bytes as text; these find the file again.
    run["file_path_raw"] = run["file_path"].is_null() ? Json() : Json(escape_bytes(query.text(4)));
    run["request"] = query.value(column).is_null() ? Json() : query.json(column, "request");
    return run;
  });
}

Json find_runs(std::string_view search, std::int64_t limit, const fs::path& db) {
  return read_history(db, [&](std::unique_ptr<Connection> conn) -> Json {
    Json runs = Json::array();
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
  });
}

bool rename_project(std::string_view key, std::string_view name, const fs::path& db) {
  const std::string trimmed = trim_unicode(name);
  if (trimmed.empty()) return false;
  auto conn = connect_for_writing(db);
  WriteTransaction tx(*conn);
  Statement(*conn, "UPDATE projects SET name = ? WHERE key = ?").bind(1, trimmed).bind(2, key).step();
  tx.commit();
  return true;
}

void delete_run(std::int64_t run_id, const fs::path& db) {
  auto conn = connect_for_writing(db);
  WriteTransaction tx(*conn);
  Statement(*conn, "DELETE FROM runs WHERE id = ?").bind(1, run_id).step();
  tx.commit();
}

void delete_project(std::string_view key, const fs::path& db) {
  auto conn = connect_for_writing(db);
  WriteTransaction tx(*conn);
  Statement(*conn, "DELETE FROM runs WHERE project_key = ?").bind(1, key).step();
  Statement(*conn, "DELETE FROM projects WHERE key = ?").bind(1, key).step();
  tx.commit();
}

}  // namespace corvane
