// The batch runner: one validation per media file of a delivery (files and
// folders, walked), the same validation the app makes, several files at
// once, each result streamed out as it finishes. The command line
// (`corvane batch`), the server and cluster shards all run batches here.
//
// Inputs. A folder is walked recursively; hidden entries (a name starting
// with ".") are skipped, a symbolic link is followed only when its target
// lies inside the folder given, and a folder reached twice (a link loop, a
// link to an ancestor) is walked once. A file inside a folder counts when
// its extension is one of kMediaExtensions, in any letter case; a file
// named directly counts whatever its name. A file reached twice, by any
// path or link, is validated once. The list is sorted by path bytes.
//
// Results. Each file gives one BatchFileResult; a file that cannot be
// analysed (missing, a FIFO, damaged, vanished) gives a result with
// `error` set, and the batch goes on. With an output file each result is one
// JSON line (batch_line), written with one write(2) and no user-space
// buffer, so a batch killed at any moment leaves only whole lines.
//
// Identity. `targets_sig` fingerprints the specs a batch checks against
// (their content, not their names) and the QC and loudness switches;
// `inputs_sig` fingerprints the whole sorted input list before sharding.
// Resume and merge compare them.
//
// Failure: list_batch_inputs and run_batch throw ValueError with the reason
// for a missing path, a file given where a folder is meant, a folder with no
// media file, and for a request that cannot run (no target, a bad target, an
// output file that cannot be opened, a bad shard); nothing is started then.
// Once files are analysed, every per-file failure lands in that file's
// result. A requested stop ends every running tool at once; the files it
// interrupted get no result and no line.
//
// Output file. The batch holds an exclusive lock (flock) on it from before
// it reads or truncates it until it ends; a second batch naming the same
// file is refused at once (ValueError "out_in_use", naming the process that
// holds it when the system tells). A resume replaces the file whole, and
// locks the new file before it takes the old one's place.
//
// History. Analysed files are recorded by one recorder thread, so the batch
// holds at most one SQLite writer and no worker ever waits for the
// history's lock: whatever finished while a write waited goes into the next
// transaction together. A run that could not be recorded (the lock held
// elsewhere past the busy timeout, a full disk) keeps its result, says so
// through on_warning, counts in BatchSummary::unrecorded and carries
// `"recorded": false` on its line; a resume records such lines when it can.
// A file's line is written once its recording is settled.
//
// Thread-safety: run_batch may run on any thread; the callbacks are called
// from its worker threads and its recorder, one at a time (never
// concurrently), and must not block for long.
#pragma once

#include "core/json.h"
#include "validation/validation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Lower case, with the dot.
inline constexpr std::string_view kMediaExtensions[] = {
    ".mov", ".mp4", ".m4v",  ".mxf", ".mkv", ".mka", ".webm", ".avi", ".mpg",  ".mpeg", ".ts",   ".m2ts", ".mts",
    ".wav", ".aif", ".aiff", ".mp3", ".m4a", ".aac", ".flac", ".ac3", ".eac3", ".ogg",  ".opus", ".dv",   ".y4m"};

bool is_media_name(std::string_view file_name);

struct BatchInput {
  std::string path;  // as given, or the folder given joined with the entry's relative path
  std::int64_t size = 0;
};

struct BatchListing {
  std::vector<BatchInput> files;      // sorted by path, each file once
  std::vector<std::string> warnings;  // "cannot read folder PATH: reason", one per skipped folder
};

// What the caller means the paths to be: the command line takes files and
// folders, the app's folder field a folder only.
enum class InputsAre { FilesOrFolders, Folders };

// The media files of `paths`. Throws ValueError (code "no_input",
// "not_a_folder" or "no_media", field "folder") naming the path: for a path
// that does not exist ("No such file or folder: P"), a file where a folder
// is meant ("P is a file, not a folder."), a folder that holds no media
// file ("The folder P holds no media file (...)"), and an empty list. A
// file named directly that is not a regular file (a FIFO) is listed all the
// same: its result carries the refusal. A subfolder that cannot be read is
// skipped with a warning.
//
// Sizes::Skip leaves the size of files found in folders at 0 and spares a
// stat(2) per file, which is most of a walk's cost; sharding needs them.
enum class Sizes { Read, Skip };
BatchListing list_batch_inputs(const std::vector<std::string>& paths, InputsAre kind = InputsAre::FilesOrFolders,
                               Sizes sizes = Sizes::Read);

// A share of the sorted input list for one of `count` machines; index is
// 0-based.
struct Shard {
  int index = 0;
  int count = 1;
};

// "I/N" with 0 <= I < N; ValueError otherwise.
Shard parse_shard(std::string_view text);

// The shard the environment names: a Slurm array task
// (SLURM_ARRAY_TASK_ID with SLURM_ARRAY_TASK_COUNT or
// SLURM_ARRAY_TASK_MIN/MAX), or a Kubernetes Indexed Job
// (JOB_COMPLETION_INDEX, its count from `shards`); nullopt outside them.
// `getenv` is the lookup (tests pass their own). Throws ValueError for
// values that make no shard.
using EnvLookup = std::function<const char*(const char*)>;
std::optional<Shard> shard_from_environment(const EnvLookup& getenv, std::optional<int> shards);

// The files of `shard`: balanced by size (largest first, each to the share
// with the fewest bytes so far), deterministic for the same list, returned
// sorted by path.
std::vector<BatchInput> take_shard(const std::vector<BatchInput>& files, Shard shard);

enum class Record { On, Off };
enum class Resume { Off, On };

struct BatchRequest {
  std::vector<std::string> inputs;  // files and folders
  // `inputs` listed already (the app lists a folder to answer its errors
  // at once); run_batch then does not walk them again. Sizes only matter
  // for a shard.
  std::optional<BatchListing> listing;
  // What each file's validation is asked, its path aside: the targets
  // (spec documents read already, the command line's spec files, checked
  // first; then saved spec names, composed targets and library ids), the
  // analyses and the layout of the tracks.
  ValidationRequest validation;
  int jobs = 0;  // files analysed at once; 0: default_jobs
  Record record = Record::On;
  std::filesystem::path history_db;  // where Record::On files runs
  std::string out_path;              // JSON Lines file; empty: none. "%i" becomes the shard index
  Resume resume = Resume::Off;
  std::optional<Shard> shard;
  std::filesystem::path specs_dir;  // empty: saved_specs_dir()
};

// The checks of a file's reports; a check skipped for want of its value
// counts as not checked, never as a pass.
struct Counts {
  std::int64_t pass = 0, fail = 0, warn = 0, not_checked = 0;
};

struct BatchFileResult {
  std::string path;           // as listed
  std::string resolved_path;  // absolute
  std::optional<std::int64_t> size;
  std::optional<std::string> signature;  // "{size}-{mtime}", as the history keeps it
  std::string verdict;                   // PASS, WARN, FAIL, INFO; empty on error
  Counts counts;
  std::optional<std::int64_t> run_id;  // when recorded
  Json reports = Json::array();
  Json properties;            // null on error
  std::string error;          // empty when analysed
  std::string first_failure;  // "Spec: label" of the first FAIL (else WARN) check, or empty
  bool resumed = false;       // taken from an earlier output file
  // Whether the run went into the history: nullopt when none was to be
  // recorded (recording off, a shard, a file not analysed).
  std::optional<bool> recorded;
  std::string analysed_at;  // when its result came, as the history writes times
};

// The file's JSON line without its end: {path, resolved_path, size,
// signature, verdict, counts, run_id, reports, error, first_failure,
// properties, path_raw, resolved_path_raw, targets, targets_sig,
// inputs_sig, input_count, shard, recorded, analysed_at}. Paths are shown as text (bytes that are
// not UTF-8 as U+FFFD); the *_raw keys keep their exact bytes (escape_bytes).
struct BatchIdentity {
  Json targets = Json::array();  // the spec names, then "qc"/"no-loudness" flags
  std::string targets_sig;
  std::string inputs_sig;
  std::int64_t input_count = 0;
  Shard shard;
};
std::string batch_line(const BatchFileResult& result, const BatchIdentity& identity);

struct BatchProgress {
  std::size_t total = 0;  // files in this batch (this shard), resumed ones included
  std::size_t done = 0;
  std::vector<std::string> running;  // paths in work
  double elapsed_s = 0;
  std::optional<double> eta_s;
};

struct BatchCallbacks {
  std::function<void(const std::string& path)> on_file_started;
  std::function<void(const BatchFileResult&)> on_file_done;  // resumed files too
  std::function<void(const BatchProgress&)> on_progress;
  // "cannot read folder ...", a torn line dropped, and the like.
  std::function<void(const std::string& warning)> on_warning;
};

// One row of the summary table, kept small: a batch of thousands holds
// only these.
struct SummaryRow {
  std::string path;
  std::string verdict;  // empty on error
  Counts counts;
  std::string first_failure;  // or the error
  std::optional<std::int64_t> run_id;
};

struct BatchSummary {
  std::vector<SummaryRow> rows;  // in input order
  std::size_t total = 0;         // files of this batch
  std::size_t errors = 0;        // files that could not be analysed
  std::size_t resumed = 0;
  std::size_t unrecorded = 0;    // analysed files whose run could not go into the history
  bool cancelled = false;
  std::string worst;  // worst verdict of the analysed files, empty when none
  BatchIdentity identity;
  double elapsed_s = 0;
};

// Default -j: QC decodes take more than a core each, loudness decodes one,
// probes little.
int default_jobs(bool with_qc, bool with_loudness);

BatchSummary run_batch(const BatchRequest& request, const BatchCallbacks& callbacks = {}, std::stop_token stop = {});

// 0 all PASS (or INFO), 1 a WARN, 2 a FAIL, 3 a file that could not be
// analysed, 130 when cancelled.
int batch_exit_status(const BatchSummary& summary);

// The summary table, one row per file, then the totals.
std::string summary_table(const BatchSummary& summary);

// `corvane batch ...` and `corvane batch merge ...`; `args` excludes the
// program and command names. Returns the exit status.
int batch_command(const std::vector<std::string>& args);

}  // namespace corvane
