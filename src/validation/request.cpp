/*
 * Reads a JSON body into a ValidationRequest, and turns such a request back into a record to keep
 * and into names to show. Reading settles the shape alone: target lists are carried as given and
 * are first checked entry by entry when load_specs resolves them. The two functions that look back
 * at a request therefore tolerate entries that a validation would refuse.
 */
#include "validation/request.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "sources/presets.h"
#include "sources/spec_feed.h"

#include <exception>

namespace corvane {
namespace {

// The file a requested path names. A stored run's path whose bytes are not
// UTF-8 comes back in its escaped form (file_path_raw, as "Validate again"
// sends it), since the text shown for it names no file; a path that names a
// file as it is stays itself.
std::string media_path_bytes(const std::string& path) {
  if (stat_file(path)) return path;
  // The unescaped bytes are taken only when they differ from the text and name a file. Otherwise
  // the path stays as typed, so a later "File not found" shows what the user entered.
  if (auto bytes = unescape_bytes(path); bytes && *bytes != path && stat_file(*bytes)) return *bytes;
  return path;
}

}  // namespace

ValidationRequest request_from_json(const Json& body, MediaPath media) {
  ValidationRequest request;
  if (media == MediaPath::Read) {
    const Json& path = member_or_null(body, "path");
    // Trimming comes first so that a "~" after leading spaces is still expanded. A path that is
    // not text becomes empty and ends as "No file path given.".
    request.path = path.is_string() ? expand_home(trim_unicode(path.get_ref<const std::string&>())) : std::string();
    request.path = media_path_bytes(request.path);
  }
  request.spec_files = member_or_null(body, "specs");
  request.compose = member_or_null(body, "compose");
  request.library = member_or_null(body, "library");
  // Only an absent member means the default; one that is present counts by its truth. Testing
  // contains first also keeps operator[] from a missing key of a const object.
  request.with_loudness = !body.contains("loudness") || is_truthy(body["loudness"]);
  request.with_qc = body.contains("qc") && is_truthy(body["qc"]);
  // Text and a list of names reach the same parser: ["a", "b"] is joined to "a,b,". A bad value
  // throws here, ahead of the path, target and layout checks below.
  if (const Json& checks = member_or_null(body, "qc_checks"); !checks.is_null()) {
    std::string list;
    if (checks.is_string()) list = checks.get<std::string>();
    else if (checks.is_array())
      for (const Json& c : checks) {
        if (!c.is_string()) throw ValueError("\"qc_checks\" lists QC checks by name.", code::kBadQcChecks, "qc_checks");
        list += c.get<std::string>() + ",";
      }
    else
      throw ValueError("\"qc_checks\" lists QC checks by name.", code::kBadQcChecks, "qc_checks");
    try {
      request.qc_checks = parse_qc_checks(list);
    } catch (const ValueError& e) {
      // Rethrown to give the parser's message the code and field of this request member.
      throw ValueError(e.what(), code::kBadQcChecks, "qc_checks");
    }
  }
  AudioLayoutParam layout = audio_layout_param(body);
  // Only the name is moved out; the error stays in `layout` until the end, so that a missing path
  // or target is reported before a bad layout.
  request.audio_layout = std::move(layout.layout);

  if (media == MediaPath::Read) {
    if (request.path.empty()) throw ValueError("No file path given.", code::kNoPath, "path");
    if (auto error = nul_character_error(request.path, "path")) throw ValueError(*error, code::kBadPath, "path");
  }
  // A value that holds something but is no list passes here and is refused by list_or_empty in
  // load_specs.
  if (!is_truthy(request.spec_files) && !is_truthy(request.compose) && !is_truthy(request.library))
    throw ValueError("Pick a target to validate against.", code::kNoTarget, "targets");
  if (!layout.error.empty()) throw ValueError(layout.error, code::kBadLayout, "audio_layout");
  return request;
}

Json request_record(const ValidationRequest& request) {
  const auto list = [](const Json& value) { return value.is_array() ? value : Json::array(); };
  Json record = Json::object();
  record["specs"] = list(request.spec_files);
  record["compose"] = list(request.compose);
  record["library"] = list(request.library);
  record["loudness"] = request.with_loudness;
  record["qc"] = request.with_qc;
  // Only a named layout is kept, so a run asked without one reads as before.
  if (!request.audio_layout.empty()) record["audio_layout"] = request.audio_layout;
  // Left out when no check was asked for, as the layout is.
  if (const std::vector<std::string> checks = qc_check_names(request.qc_checks); !checks.empty())
    record["qc_checks"] = checks;
  return record;
}

std::vector<std::string> target_names(const ValidationRequest& request) {
  std::vector<std::string> names;
  const auto items = [](const Json& list) { return list.is_array() ? list : Json::array(); };
  for (const Json& file : items(request.spec_files))
    if (file.is_string()) names.push_back(file.get<std::string>());
  for (const Json& target : items(request.compose)) {
    try {
      // The target is composed again just for its name; a failure to compose or a name that is not
      // text lands in the catch.
      names.push_back(compose_spec(target).value("name", "Composed target"));
    } catch (const std::exception&) {
      names.push_back("Composed target");
    }
  }
  for (const Json& id : items(request.library)) {
    if (!id.is_string()) continue;
    const Json spec = spec_feed::get(id.get_ref<const std::string&>());
    // An id without a usable spec name stands for itself; is_object is tested first because
    // value() throws on anything else.
    names.push_back(spec.is_object() && spec.value("name", Json()).is_string() ? spec["name"].get<std::string>()
                                                                               : id.get<std::string>());
  }
  return names;
}

}  // namespace corvane
