#include "app/batch_routes.h"

#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"
#include "media/audio_layout.h"
#include "validation/request.h"
#include "validation/validation.h"

#include <random>

namespace corvane {
namespace {

// A path as the user typed it, pasted or dropped it. The server's working
// directory means nothing to the user, so a relative path names no folder
// the user could mean: it is refused rather than guessed at.
std::string checked_path(const Json& value, const char* field) {
  if (!value.is_string())
    throw ValueError(std::string("'") + field + "' must hold text, not " + json_kind_name(value) + ".",
                     code::kBadRequest, field);
  const std::string path = expand_home(trim_unicode(value.get_ref<const std::string&>()));
  if (path.empty()) throw ValueError("An empty path was given.", code::kNoInput, field);
  if (auto error = nul_character_error(path, "path")) throw ValueError(*error, code::kBadPath, field);
  if (!std::filesystem::path(path).is_absolute())
    throw ValueError("The path " + decode_utf8_lossy(path) + " lies in no folder: give its full path.", code::kBadPath,
                     field);
  return path;
}

std::string new_job_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string token;
  for (int i = 0; i < 32; ++i) token += kHex[random() % 16];
  return token;
}

}  // namespace

BatchStarted start_batch(Jobs& jobs, const Json& body, const std::filesystem::path& specs_dir,
                         const std::filesystem::path& history_db) {
  const Json& folder = member_or_null(body, "folder");
  const Json& paths = member_or_null(body, "paths");
  // Absent, null and empty count alike: a form sends its empty field.
  const bool has_folder = is_truthy(folder);
  const bool has_paths = is_truthy(paths);
  if (has_folder && has_paths)
    throw ValueError("Give a folder or a list of files, not both.", code::kBadRequest, "paths");
  if (!has_folder && !has_paths) throw ValueError("No folder given.", code::kNoInput, "folder");

  BatchRequest request;
  InputsAre kind = InputsAre::Folders;
  if (has_folder) {
    request.inputs.push_back(checked_path(folder, "folder"));
  } else {
    if (!paths.is_array())
      throw ValueError("'paths' must be a list, not " + json_kind_name(paths) + ".", code::kBadRequest, "paths");
    for (const Json& path : paths) request.inputs.push_back(checked_path(path, "paths"));
    kind = InputsAre::FilesOrFolders;
  }

  ValidationRequest& asked = request.validation;
  asked = request_from_json(body, MediaPath::Elsewhere);
  // A name no layout has is the user's to fix: answered here, not as a
  // batch that fails once started.
  if (std::string why; !asked.audio_layout.empty() && !parse_audio_layout(asked.audio_layout, why))
    throw ValueError(why, code::kBadLayout, "audio_layout");
  // A bad target is refused here, in the validation's words, before any
  // file is listed or analysed.
  load_specs(asked.spec_files, asked.compose, asked.library, specs_dir);
  for (Json* list : {&asked.spec_files, &asked.compose, &asked.library})
    if (!list->is_array()) *list = Json::array();

  const auto asked_token = job_token_param(body);
  const std::string token = asked_token ? *asked_token : new_job_token();

  // The listing's errors (a missing folder, a file given as a folder, a
  // folder without media) are the user's to fix: answered here, as 400.
  // The batch goes on with this listing: a large share is walked once.
  request.listing = list_batch_inputs(request.inputs, kind, Sizes::Skip);

  Json shown_folder = has_folder ? Json(decode_utf8_lossy(request.inputs.front())) : Json();
  request.specs_dir = specs_dir;
  request.history_db = history_db;
  request.record = Record::On;
  return {jobs.start_batch(token, std::move(request), std::move(shown_folder)), token};
}

}  // namespace corvane
