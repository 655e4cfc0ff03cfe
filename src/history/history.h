// The run history: every validation made through the HTTP API, kept in a
// local SQLite database and grouped into projects by the media file's name,
// plus the check-by-check comparison of two stored runs.
//
// Location. The program's database is settled once, by init_history() at
// program start: CORVANE_HISTORY_DB when set and not empty (its directory
// must exist), else "history.db" in the data directory, which init_history()
// creates. Later changes of the environment have no effect. Every operation
// takes the database path explicitly: the server passes init_history()'s,
// tests their own.
//
// Connections. Each operation opens its own connection, uses it on the
// calling thread only and closes it before returning, on every path. There
// is no lock in the program: SQLite's file locking orders the writers, the
// write-ahead journal lets readers go on during a write, and a connection
// that meets a lock waits up to 5 s. Every write takes the write lock when
// its transaction begins, so two recordings racing for one database are
// both stored rather than one failing at once on a stale snapshot, and is
// flushed to disk before it returns, so a run id once given out survives a
// power cut. Reads write nothing (not the schema, not the journal mode): a
// file in the plain documented schema gets its extra indexes at its first
// write, a read-only file can be read, and a read never waits for a writer.
//
// Read-only folders and full disks. A read normally makes the journal's two
// side files beside the database (NAME-wal, NAME-shm; they go again when the
// last connection closes). Where they cannot be made (a folder or mount the
// process cannot write, a full disk) and the journal holds no frame, the
// database file is read alone, under SQLite's shared lock on it: the reads
// work, and a writer in another process is neither held up nor harmed (it
// only leaves its journal for a later connection to copy into the file, and
// the reader waits while a writer holds the whole file, as for any reader).
// A journal that still holds frames there cannot be read without its index:
// such a read throws SQLite's error rather than show an older history.
// Writes there fail as SQLite says ("attempt to write a readonly database",
// "unable to open database file"); a write that fails for lack of space
// says "disk full".
//
// Failure. record_run is best effort: any failure gives 0 and leaves the
// database as it was. The other store operations throw HistoryError on a
// database failure (cannot open or create, lock not released within 5 s,
// damaged file, full disk) and on a stored JSON column that does not decode;
// a failed write is rolled back. Messages read "history database PATH: "
// and SQLite's own message, or "disk full". Reading from a database file
// that does not exist yet gives the empty result without creating the file.
// A FIFO, a device or a directory in the database's place is refused before
// SQLite opens it: HistoryError "history database PATH is not a regular
// file" (record_run gives 0). Non-finite numbers in a stored record
// (written as NaN / Infinity) read back as null. init_history() throws
// HistoryError when the data directory cannot be made.
//
// Records are Json objects with keys in a fixed order:
//   ProjectSummary: key, name, runs, last_ts, last_verdict
//   RunSummary:     id, ts, file_name, file_size, verdict, n_pass, n_fail,
//                   n_warn, specs
//   RunRecord:      every column of `runs` in table order, with specs,
//                   properties and reports decoded, then file_path_raw:
//                   the stored path's exact bytes escaped (escape_bytes),
//                   or null when no path is stored, then request: the
//                   targets and switches the run was asked with (null for
//                   runs recorded without them)
//   RunMatch:       the RunSummary keys, then project_key, project_name
//   RunDiff:        a, b (run headers), summary, changes (CheckChange list)
//   CheckChange:    spec, label, field, from, to, kind, required, actual,
//                   fix, then actual_before and required_before: the
//                   earlier run's texts of the check (null when added)
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include "core/errors.h"

#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct HistoryError : KindError<ErrorKind::History> {
  using KindError::KindError;
};

// Where the database lies according to the environment right now; creates
// the data directory when the path is taken from it. Throws HistoryError
// when that directory cannot be created.
std::filesystem::path resolve_db_path();

// Settles the program's database path on the first successful call and
// returns it; the server calls it at start so that an unusable data
// directory stops the program there. A failed call settles nothing and
// throws HistoryError.
const std::filesystem::path& init_history();

// Size in bytes and the signature "{size}-{mtime}" (mtime in whole seconds
// truncated toward zero) by which runs know the file at `path`; nullopt
// when the file cannot be examined. No content is read.
std::optional<std::pair<std::int64_t, std::string>> file_signature(const std::string& path);

// Stores a ValidationResult (`path`, `resolved_path`, `properties`,
// `reports`) as a new run; its id, or 0 when nothing was stored. Never throws.
// The file's path is stored byte for byte, taken from `resolved_path_raw`
// when the result has it. `request`, when an object, is kept with the run
// as it is (the targets and switches it was asked with, so that it can be
// asked again); anything else stores null.
std::int64_t record_run(const Json& result, const std::filesystem::path& db, const Json& request = Json());

// Stores several ValidationResults in one transaction: all of them or, on
// a failure, none (HistoryError). Their run ids in order; 0 for a result
// without reports, which is not stored. A result that carries `size` and
// `signature` (the file's, taken where it was analysed) is stored with
// those rather than with what the path shows here; one that carries `ts`
// (when it was analysed, in the form utc_timestamp_now writes) is stored
// with that time, and only once: when a run of the same file path, signature,
// time and spec names is stored already, that run's id is given and counted
// in `already`. `request` of a result is kept as record_run keeps it.
struct RecordedRuns {
  std::vector<std::int64_t> ids;
  std::size_t already = 0;
};
RecordedRuns record_runs(const std::vector<Json>& results, const std::filesystem::path& db);

// Projects that have at least one run, latest activity first. A `search`
// that is not blank once trimmed keeps only the projects whose name, or the
// file name of one of whose runs, contains it (ASCII letters compared
// without regard to case; "%", "_" and "\" are plain characters).
Json list_projects(const std::filesystem::path& db, std::string_view search = {});

// RunMatch rows of any project whose file name or project name contains
// `search` (as for list_projects; a blank search matches every run), newest
// first, at most `limit` of them.
Json find_runs(std::string_view search, std::int64_t limit, const std::filesystem::path& db);

// The runs of one project (exact key), newest first; [] for an unknown key.
Json list_runs(std::string_view project_key, const std::filesystem::path& db);

// The whole run, or null when there is no run with that id.
Json get_run(std::int64_t run_id, const std::filesystem::path& db);

// Trims white space from `name`; false (and no change) when nothing is
// left, true otherwise, also when no project has that key. A caller holding
// a null or non-text name passes the empty text.
bool rename_project(std::string_view key, std::string_view name, const std::filesystem::path& db);

// Deletes one run; the project row stays, also when it was its last run.
void delete_run(std::int64_t run_id, const std::filesystem::path& db);

// Deletes the project and all of its runs in one transaction.
void delete_project(std::string_view key, const std::filesystem::path& db);

// Compares run A (the earlier) with run B (the later) check by check; null
// when either run does not exist. Reads only.
Json diff_runs(std::int64_t run_a, std::int64_t run_b, const std::filesystem::path& db);

// The project key of a file name: the stem without trailing version, status
// and date words, joined with "_" and lower-cased ("PATTERNS_v3.mov" gives
// "patterns").
std::string normalize_project_key(std::string_view file_name);

}  // namespace corvane
