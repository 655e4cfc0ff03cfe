#include "media/tools.h"
#include "validation/validation.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "history/history.h"
#include "media/audio_layout.h"
#include "media/probe.h"
#include "sources/presets.h"
#include "sources/spec_feed.h"
#include "sources/spec_library.h"
#include "specs_and_rules/engine.h"
#include "specs_and_rules/qc_asks.h"
#include "specs_and_rules/qc_report.h"
#include "specs_and_rules/spec.h"
#include "validation/gather.h"
#include "validation/request.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace corvane {
namespace fs = std::filesystem;
namespace {

// The entries of a request list; null, false, 0 and empty text count as an
// empty list, as a loosely written client sends them.
const Json& list_or_empty(const Json& value, const char* what) {
  static const Json empty = Json::array();
  if (value.is_array()) return value;
  if (!is_truthy(value)) return empty;
  throw ValueError(std::string("'") + what + "' must be a list, not " + json_kind_name(value) + ".", code::kBadRequest,
                   what);
}

// A saved spec file of the directory, refused whole unless it is a regular
// file: a FIFO or device named like a spec would block the read forever.
Json read_saved_spec(const fs::path& file, const std::string& name) {
  const auto st = stat_file(file);
  if (!st) {
    if (errno == ENOENT || errno == ENOTDIR)
      throw NotFoundError("Spec file not found: " + name, code::kSpecNotFound, "specs");
    throw_os_error<std::runtime_error>("Cannot read spec file " + name, errno);
  }
  if (!S_ISREG(st->st_mode)) throw std::runtime_error("Cannot read spec file " + name + ": not a regular file");
  try {
    return read_spec_file(file);
  } catch (const SpecReadError& e) {
    throw ValueError("Spec file " + name + " is not usable: " + e.what(), code::kBadSpec, "specs");
  }
}

bool stat_succeeds(const fs::path& file) { return stat_file(file).has_value(); }

// The file of the directory that a requested name stands for. A listed
// entry may come back in either of its forms: the escaped bytes (file_raw),
// which always name one file, or the displayed text (file), which names a
// file whose bytes are not UTF-8 only while no other file displays alike.
// The escaped form is tried first: a plain name that is also a strict
// escaped form of another file's bytes is rare, and the interface sends
// escaped forms only. Anything else is the name itself.
std::string saved_spec_file_name(const fs::path& specs_dir, const std::string& name) {
  if (auto bytes = unescape_bytes(name); bytes && *bytes != name && stat_succeeds(specs_dir / *bytes)) return *bytes;
  if (stat_succeeds(specs_dir / name) || name.find("\xEF\xBF\xBD") == std::string::npos) return name;
  std::vector<std::string> alike;
  std::error_code ec;
  for (fs::directory_iterator it(specs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (!is_valid_utf8(entry) && decode_utf8_lossy(entry) == name) alike.push_back(std::move(entry));
  }
  if (alike.size() > 1)
    throw ValueError("Several spec files show as " + name + "; name one by its file_raw form.", code::kAmbiguousSpec,
                     "specs");
  return alike.empty() ? name : alike.front();
}

}  // namespace

std::optional<std::string> nul_character_error(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return "The " + std::string(what) + " contains a NUL character.";
}

std::string unknown_library_spec_message(std::string_view id) {
  std::string message = "Unknown library spec '" + std::string(id) + "'";
  std::vector<std::string> ids;
  for (const Json& row : spec_feed::list_all())
    if (const Json& known = member_or_null(row, "id"); known.is_string()) ids.push_back(known.get<std::string>());
  if (auto meant = library_id_suggestion(id, ids)) message += ": did you mean " + *meant + "?";
  return message;
}

fs::path saved_specs_dir() { return resource_dir() / "specs"; }

Json list_specs(const fs::path& specs_dir) {
  Json entries = Json::array();
  std::error_code ec;
  if (!fs::is_directory(specs_dir, ec)) return entries;
  std::vector<std::string> names;
  for (fs::directory_iterator it(specs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".json")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());  // bytes of UTF-8 sort in code-point order
  for (const auto& name : names) {
    Json doc;
    try {
      doc = read_saved_spec(specs_dir / name, decode_utf8_lossy(name));
    } catch (const std::exception&) {
      continue;
    }
    const Json& title = member_or_null(doc, "name");
    const Json& description = member_or_null(doc, "description");
    const Json& checks = member_or_null(doc, "checks");
    const std::string shown = decode_utf8_lossy(name);
    Json entry = Json::object();
    entry["file"] = shown;
    entry["name"] = title.is_string() ? title : Json(shown);
    entry["description"] = description;
    entry["check_count"] = checks.is_array() ? checks.size() : 0;
    entry["file_raw"] = escape_bytes(name);
    entries.push_back(std::move(entry));
  }
  std::vector<Json> rows(entries.begin(), entries.end());
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return to_lower_unicode(a["name"].get_ref<const std::string&>()) <
           to_lower_unicode(b["name"].get_ref<const std::string&>());
  });
  return Json(rows);
}

std::vector<Json> load_specs(const Json& spec_files, const Json& compose, const Json& library,
                             const fs::path& specs_dir) {
  std::vector<Json> specs;
  for (const Json& item : list_or_empty(spec_files, "specs")) {
    if (!item.is_string())
      throw ValueError("A saved spec file name must be text, not " + json_kind_name(item) + ".", code::kBadRequest,
                       "specs");
    const std::string& given = item.get_ref<const std::string&>();
    if (auto error = nul_character_error(given, "spec file name")) throw ValueError(*error, code::kBadName, "specs");
    // Only the last component counts, so no name can leave the directory.
    // An escaped form never hides a "/" (it escapes only "%" and bytes
    // that are not UTF-8), so splitting first loses nothing.
    const std::string name = given.substr(given.find_last_of('/') == std::string::npos ? 0 : given.find_last_of('/') + 1);
    if (name.empty() || name == "." || name == "..")
      throw NotFoundError("Spec file not found: " + given, code::kSpecNotFound, "specs");
    const std::string file = saved_spec_file_name(specs_dir, name);
    specs.push_back(read_saved_spec(specs_dir / file, decode_utf8_lossy(file)));
  }
  for (const Json& target : list_or_empty(compose, "compose")) {
    if (!target.is_object())
      throw ValueError("A composed target must be an object, not " + json_kind_name(target) + ".", code::kBadTarget,
                       "compose");
    try {
      specs.push_back(compose_spec(target));
    } catch (const ValueError& e) {
      throw ValueError(e.what(), code::kBadTarget, "compose");
    }
  }
  for (const Json& id : list_or_empty(library, "library")) {
    Json spec = id.is_string() ? spec_feed::get(id.get_ref<const std::string&>()) : Json();
    if (spec.is_null())
      throw ValueError(id.is_string() ? unknown_library_spec_message(id.get_ref<const std::string&>())
                                      : "Unknown library spec '" + dump_json(id) + "'",
                       code::kUnknownLibrarySpec, "library");
    specs.push_back(std::move(spec));
  }
  return specs;
}

Json validate(const ValidationRequest& request, const fs::path& specs_dir, std::stop_token stop,
              ValidationProgress* progress) {
  // A path pasted from a document may carry a no-break space at its end,
  // and the error would then show what looks like the right path.
  const bool requested = request.path_is == ValidationRequest::PathIs::Requested;
  const std::string path = requested ? trim_unicode(request.path) : request.path;
  std::string resolved = path;
  if (requested) {
    if (auto error = nul_character_error(path, "path")) throw ValueError(*error, code::kBadPath, "path");
    resolved = resolve_path(path);
    if (!stat_file(resolved)) {
      // A folder the user may not search hides the file without its being gone.
      if (errno == EACCES) throw ValueError("Permission denied: " + path, code::kPermissionDenied, "path");
      throw NotFoundError("File not found: " + path, code::kFileNotFound, "path");
    }
    if (auto reason = special_file_reason(path)) throw ValueError(*reason, code::kNotAFile, "path");
  }
  std::vector<Json> specs = request.specs;
  for (Json& spec : load_specs(request.spec_files, request.compose, request.library, specs_dir))
    specs.push_back(std::move(spec));

  if (auto error = nul_character_error(request.audio_layout, "audio layout"))
    throw ValueError(*error, code::kBadLayout, "audio_layout");
  if (std::string why; !request.audio_layout.empty() && !parse_audio_layout(request.audio_layout, why))
    throw ValueError(why, code::kBadLayout, "audio_layout");
  const SpecLayouts layouts = spec_layouts(request.audio_layout, specs);
  QcOptions qc_options = qc_options_for(specs);
  qc_options |= request.qc_checks;
  std::vector<Json> grouped;
  Json properties = gather_properties(resolved, request.with_loudness ? Loudness::Measure : Loudness::Skip,
                                      request.with_qc ? Qc::Run : Qc::Skip, stop, progress, layouts.layouts, &grouped,
                                      {request.qc_segments, request.qc_from}, qc_options);
  Json reports = Json::array();
  // What the QC pass found comes first and counts in the verdict like any
  // spec: a file that did not decode is never a PASS.
  if (auto qc = signal_qc_report(properties)) reports.push_back(std::move(*qc));
  for (size_t i = 0; i < specs.size(); ++i) {
    try {
      reports.push_back(run_spec(specs[i], grouped[layouts.of_spec[i]]));
    } catch (const SpecEvaluationError& e) {
      throw SpecRefused(e, i);
    }
  }
  if (progress) progress->finished(Step::Specs);

  Json result = Json::object();
  result["path"] = path;
  result["resolved_path"] = resolved;
  result["properties"] = std::move(properties);
  result["reports"] = std::move(reports);
  result["resolved_path_raw"] = escape_bytes(resolved);
  // Every front end reads the verdict from here rather than working it out.
  result["verdict"] = overall_verdict(result["reports"]);
  return result;
}

Json validate_and_record(const ValidationRequest& request, const fs::path& specs_dir, const fs::path& history_db,
                         std::stop_token stop, ValidationProgress* progress, const std::function<bool()>& may_record) {
  Json result = validate(request, specs_dir, stop, progress);
  if (!may_record()) throw ProcessError(ProcessError::Kind::Cancelled, "cancelled");
  result["run_id"] = record_run(result, history_db, request_record(request));
  return result;
}

}  // namespace corvane
