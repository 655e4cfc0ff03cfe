// The error vocabulary: every failure the program reports carries a kind,
// and one table says what each kind is called, which HTTP status answers it
// and which machine-readable code a client may act on.
//
// Each error carries the message shown to the user unchanged. ValueError is
// an invalid request (HTTP 400), NotFoundError a missing media or spec file
// (404). Media failures, the history, specs and the network have kinds of
// their own, declared beside their modules as subclasses of Error. A
// failure that is not an Error (a file-system or system error, a JSON
// library error, an allocation failure, anything else) is mapped onto a
// kind by error_kind_of, the one place such a mapping is made.
//
// An error may name a `code` finer than its kind's ("file_not_found" rather
// than "not_found") and the request `field` at fault ("path"), so that a
// client places it without reading its words.
//
// Every code a client may see is one of the constants in `code` below; the
// interface compares against these names and nothing else.
//
// throw_os_error turns a failed system call into the error a caller's kind
// of failure is reported as, with the system's words for errno after it.
//
// Thread-safety: all functions are pure; the table is constant.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// The machine-readable codes of error answers. They are part of the HTTP
// interface and of the batch's output: a code is never renamed.
namespace code {
// A kind's own code, when the error names none.
inline constexpr std::string_view kBadRequest = "bad_request";          // a request key of the wrong type or mix
inline constexpr std::string_view kNotFound = "not_found";              // what was asked for does not exist
inline constexpr std::string_view kProbeFailed = "probe_failed";        // the media file could not be read as media
inline constexpr std::string_view kLoudnessFailed = "loudness_failed";  // the file's sound could not be measured
inline constexpr std::string_view kCancelled = "cancelled";             // the validation was stopped on request
inline constexpr std::string_view kInternal = "internal";               // the program itself failed
inline constexpr std::string_view kHistoryError = "history_error";      // the history store failed

// The media file of a validation.
inline constexpr std::string_view kNoPath = "no_path";                      // no path given
inline constexpr std::string_view kBadPath = "bad_path";                    // the text cannot name a file
inline constexpr std::string_view kFileNotFound = "file_not_found";         // no file at the path
inline constexpr std::string_view kPermissionDenied = "permission_denied";  // the file may not be read
inline constexpr std::string_view kNotAFile = "not_a_file";                 // a folder, device or pipe

// What a validation is judged against.
inline constexpr std::string_view kNoTarget = "no_target";                       // no target picked
inline constexpr std::string_view kSpecNotFound = "spec_not_found";              // no saved spec file of that name
inline constexpr std::string_view kBadSpec = "bad_spec";                         // a saved spec file that is no spec
inline constexpr std::string_view kAmbiguousSpec = "ambiguous_spec";             // several spec files show as the name
inline constexpr std::string_view kUnknownLibrarySpec = "unknown_library_spec";  // no library spec has the id
inline constexpr std::string_view kBadTarget = "bad_target";                     // a composed target that is malformed
inline constexpr std::string_view kBadLayout = "bad_layout";                     // an audio layout unreadable or unfit

// Names, the history and jobs.
inline constexpr std::string_view kBadName = "bad_name";           // a name or key empty, too long or with a NUL
inline constexpr std::string_view kBadSearch = "bad_search";       // a history search text with a NUL
inline constexpr std::string_view kRunNotFound = "run_not_found";  // no stored run has the id
inline constexpr std::string_view kBadJob = "bad_job";             // a job token of the wrong form
inline constexpr std::string_view kJobRunning = "job_running";     // the job (or a batch) is still running
inline constexpr std::string_view kJobNotFound = "job_not_found";  // no job of that token is known
inline constexpr std::string_view kJobLost = "job_lost";           // the interface's own: a job gone over a reload

// Target sets and preferences.
inline constexpr std::string_view kBadTargetSet = "bad_target_set";             // a set's lists or switches malformed
inline constexpr std::string_view kDuplicateName = "duplicate_name";            // a set of that name exists already
inline constexpr std::string_view kTargetSetNotFound = "target_set_not_found";  // no set has the name
inline constexpr std::string_view kBadPrefs = "bad_prefs";                      // preferences that are not kept

// Batches, shards and their merge.
inline constexpr std::string_view kNoInput = "no_input";                    // no file or folder to check, or unreadable
inline constexpr std::string_view kNotAFolder = "not_a_folder";             // a file where a folder is wanted
inline constexpr std::string_view kNoMedia = "no_media";                    // a folder without media files
inline constexpr std::string_view kBadList = "bad_list";                    // a --from list that cannot be read
inline constexpr std::string_view kBadJobs = "bad_jobs";                    // a number of files at once out of range
inline constexpr std::string_view kBadShard = "bad_shard";                  // a shard index or count that is no shard
inline constexpr std::string_view kBadOut = "bad_out";                      // the output file cannot be written
inline constexpr std::string_view kOutInUse = "out_in_use";                 // another batch writes the output file
inline constexpr std::string_view kBadShardFile = "bad_shard_file";         // a shard file unreadable or not a result
inline constexpr std::string_view kDuplicateLine = "duplicate_line";        // one file twice in one shard file
inline constexpr std::string_view kDuplicateFile = "duplicate_file";        // one file in two shard files
inline constexpr std::string_view kShardsDiffer = "shards_differ";          // shards of different batches
inline constexpr std::string_view kShardsIncomplete = "shards_incomplete";  // a shard's files missing
inline constexpr std::string_view kBadSegment = "bad_segment";              // a segment index or count that is no segment
inline constexpr std::string_view kBadSegmentFile = "bad_segment_file";     // a segment record unreadable or malformed
inline constexpr std::string_view kSegmentsDiffer = "segments_differ";      // segment records of other files or counts
inline constexpr std::string_view kSegmentsIncomplete = "segments_incomplete";  // a segment record missing
inline constexpr std::string_view kBadQcChecks = "bad_qc_checks";          // a QC analysis name it does not know
}  // namespace code

enum class ErrorKind {
  Value,
  NotFound,
  Probe,
  Loudness,
  Cancelled,
  Process,
  History,
  SpecRead,
  SpecEvaluation,
  Fetch,
  OS,
  Json,
  Memory,
  General,
};

struct Error : std::runtime_error {
  Error(ErrorKind kind, const std::string& message, std::string_view code = {}, std::string_view field = {})
      : std::runtime_error(message), error_kind(kind), code(code), field(field) {}
  ErrorKind error_kind;
  std::string code;   // empty: the kind's own code
  std::string field;  // empty: no single request field is at fault
};

// An Error of one fixed kind, the base of the named error types.
template <ErrorKind K>
struct KindError : Error {
  explicit KindError(const std::string& message, std::string_view code = {}, std::string_view field = {})
      : Error(K, message, code, field) {}
};

struct ValueError : KindError<ErrorKind::Value> {
  using KindError::KindError;
};

struct NotFoundError : KindError<ErrorKind::NotFound> {
  using KindError::KindError;
};

struct ErrorKindInfo {
  std::string_view name;  // in "{name}: {message}" texts
  int status;             // the HTTP status that answers it
  std::string_view code;  // the machine-readable code when the error names none
  std::string_view field; // the request field at fault when the error names none
  // When true the answer is the bare message (the user's own mistake, or a
  // tool's verdict on the file); otherwise "{name}: {message}", which says
  // the program itself failed.
  bool bare_message;
};

const ErrorKindInfo& error_kind_info(ErrorKind kind);

ErrorKind error_kind_of(const std::exception& error);

// The answer to a failure: its status and the text of its "error" key
// ("Validation cancelled." for a cancelled one), its code and its field
// (empty when none).
struct ErrorAnswer {
  int status;
  std::string message;
  std::string code;
  std::string field;
};
ErrorAnswer error_answer(const std::exception& error);

// "{what}: {the system's words for err}", the text of every failed system
// call the program reports.
std::string os_error_message(std::string_view what, int err);

// Throws E with os_error_message(what, err) as its message; `rest` follows
// the message into E's constructor (a code and a field, say). The caller
// passes errno as read right after the failed call.
template <class E, class... Rest>
[[noreturn]] void throw_os_error(std::string_view what, int err, Rest&&... rest) {
  throw E(os_error_message(what, err), std::forward<Rest>(rest)...);
}

}  // namespace corvane
