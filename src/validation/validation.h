// The validation every front end runs (the HTTP route, a batch, the
// command line): the saved-spec listing, the assembly of the specs a
// request names, one validation of a media file against all of them, and
// that validation recorded as a run of the history.
//
// Specs come from three sources, in this order in every result: files saved
// in the specs directory, targets composed from a resolution and a platform
// preset, and ids of the merged library (hosted feed over the built-in
// catalogue). The specs directory is read afresh on every call, so files
// added or edited there count from the next request on.
//
// A validation analyses the file once whatever the number of specs: one
// metadata probe, one loudness decode, optionally one QC decode, run at the
// same time (gather_properties), then every spec over that one record.
//
// Failure: validate (and validate_and_record) and load_specs throw
// NotFoundError for a missing media file ("File not found: {path}") or
// saved spec file, ValueError for an invalid request (a media path in a
// folder the user may not search, "Permission denied: {path}"; a FIFO,
// socket or device as the media path, a NUL character in a path or name, an
// unknown library id, a bad composed target, a saved file name that several
// files show as, a saved file that is not a usable spec document),
// ProbeError and LoudnessError from the tools, ProcessError (kind
// Cancelled) when `stop` was requested, and other exceptions for anything
// else (an unreadable spec file, a spec the engine refuses: SpecRefused). A
// missing media file is reported before any spec is loaded; a bad spec
// request fails before any tool starts. list_specs never fails because of
// one file: bad files are left out.
//
// Thread-safety: no state of its own; concurrent calls share nothing mutable
// (the hosted feed and the history guard their own state).
#pragma once

#include "core/json.h"
#include "media/qc.h"
#include "specs_and_rules/engine.h"
#include "validation/progress.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// "The {what} contains a NUL character." when `text` holds one, else
// nullopt. No file name or key can hold a NUL, and the system calls beneath
// would read a path only up to it, so the request is refused outright.
std::optional<std::string> nul_character_error(std::string_view text, std::string_view what);

// "Unknown library spec '{id}'", with ": did you mean {id}?" when the merged
// library has an id that `id` most likely meant (see library_id_suggestion).
std::string unknown_library_spec_message(std::string_view id);

// "specs" in the resource directory.
std::filesystem::path saved_specs_dir();

// SavedSpecEntry rows {file, name, description, check_count, file_raw},
// sorted by lower-case name (stable, so equal names keep the file-name
// order). `file` is the file name as text (bytes that are not UTF-8 shown as
// U+FFFD), `file_raw` its exact bytes in the escaped form of escape_bytes.
Json list_specs(const std::filesystem::path& specs_dir = saved_specs_dir());

// Saved files first, then composed targets, then library ids, each group in
// request order. A list that is absent, null or otherwise empty counts as
// empty; another kind of value is an invalid request. A saved file is named
// by the last path component of its entry, either as listed in `file_raw`
// (tried first) or in `file`; a `file` text that several files show as is an
// invalid request, and so is a name holding a NUL character.
std::vector<Json> load_specs(const Json& spec_files, const Json& compose, const Json& library,
                             const std::filesystem::path& specs_dir = saved_specs_dir());

struct ValidationRequest {
  // How `path` is taken. A request's path (Requested) is taken without
  // white space at either end, resolved (resolve_path) and refused at once
  // when it names no file; a path typed on a command line (Typed) goes to
  // the tools exactly as typed, and they say in their own words what is
  // wrong with it.
  enum class PathIs { Requested, Typed };
  std::string path;         // as the caller gave it
  PathIs path_is = PathIs::Requested;
  Json spec_files;          // saved spec file names
  Json compose;             // ComposeRequest objects
  Json library;             // library ids
  bool with_loudness = true;
  bool with_qc = false;
  // Spec documents the caller has read already (a batch reads its targets
  // once for all its files); they come before all the others.
  std::vector<Json> specs;
  std::string audio_layout;  // named layout of discrete tracks ("5.1+2.0"); empty: recognised
  // The QC pass cut into this many segments at once; 0: as the cores and
  // the duration warrant (see qc_segments.h).
  int qc_segments = 0;
  // A merged record of segments decoded elsewhere (`corvane qc merge`): its
  // QC, and its loudness where the request groups the tracks as it did,
  // instead of a decode here. Null: decode.
  Json qc_from;
  // Analyses of the QC pass asked beyond those the targets check
  // ("qc_checks"); the targets' own are always added.
  QcOptions qc_checks;
};

// A spec the engine refused while judging the file: its error as the engine
// threw it, and the place of that spec among the request's (the read
// `specs` first), so that a front end can name it as its user named it.
struct SpecRefused : SpecEvaluationError {
  SpecRefused(const SpecEvaluationError& error, std::size_t index) : SpecEvaluationError(error), index(index) {}
  std::size_t index;
};

// The ValidationResult {path, resolved_path, properties, reports,
// resolved_path_raw, verdict}. With QC the reports begin with the "Signal
// QC" report (qc_report.h), which the verdict counts like any spec. A
// requested path is taken without white space at either end (Unicode white
// space included); a path holding a NUL character is an invalid request.
// `resolved_path_raw` is the exact bytes of the file's path in the escaped
// form of escape_bytes, which the run history keeps.
// `progress`, when given, hears every step of the analysis and the end of
// the spec evaluation.
Json validate(const ValidationRequest& request, const std::filesystem::path& specs_dir = saved_specs_dir(),
              std::stop_token stop = {}, ValidationProgress* progress = nullptr);

// validate, then the run recorded in the history at `history_db` with what
// it was asked with (request_record), its id as the result's "run_id" (0
// when the store kept nothing). `may_record` is asked once, when the
// analysis is done: false (a stop came first) throws ProcessError of kind
// Cancelled and nothing is recorded, so that a stop answered as done and a
// recorded run never both happen.
Json validate_and_record(const ValidationRequest& request, const std::filesystem::path& specs_dir,
                         const std::filesystem::path& history_db, std::stop_token stop, ValidationProgress* progress,
                         const std::function<bool()>& may_record);

}  // namespace corvane
