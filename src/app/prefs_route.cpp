#include "app/prefs_route.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"

#include <mutex>
#include <optional>
#include <string>

namespace corvane {
namespace fs = std::filesystem;

namespace {

HttpResponse json_answer(const Json& value) {
  HttpResponse r;
  r.content_type = "application/json; charset=utf-8";
  r.body = dump_json(value);
  return r;
}

[[noreturn]] void refuse(const std::string& message) { throw ValueError(message, code::kBadPrefs, "prefs"); }

constexpr const char* kLabel = "preferences file";

}  // namespace

HttpResponse get_prefs_route(const fs::path& file) {
  Json prefs = Json::object();
  std::optional<std::string> text;
  try {
    text = read_state_file(file, kLabel);
  } catch (const StateFileError&) {
    // Something else in the file's place (a FIFO, a device) is said at once:
    // it is not the page's choices, and the page should not start over as if
    // it were. A file that cannot be read is as good as none.
    if (state_file_problem(file, kLabel)) throw;
  }
  if (text) {
    try {
      Json stored = parse_json(*text);
      if (stored.is_object()) prefs = std::move(stored);
    } catch (const std::exception&) {
      // A damaged file is as good as none: the page starts from its defaults.
    }
  }
  return json_answer(prefs);
}

HttpResponse put_prefs_route(const fs::path& file, std::string_view body) {
  if (body.size() > kPrefsMaxBytes)
    refuse("The preferences are larger than " + std::to_string(kPrefsMaxBytes / 1024) + " KiB.");
  Json prefs;
  try {
    prefs = parse_json(body);
  } catch (const std::exception&) {
    refuse("The preferences are not JSON.");
  }
  if (!prefs.is_object()) refuse("The preferences must be a JSON object.");
  // The last write wins whole, also between two processes over one data
  // folder (two windows, a window and `corvane serve`): the file is one
  // person's latest choices, and a merge of two pages' objects would mix
  // two states that neither page had. The locks only order the writes, so
  // that the one acknowledged last is the one kept.
  static std::mutex writing;
  const std::lock_guard lock(writing);
  const StateFileLock across_processes(file, kLabel);
  if (const auto problem = state_file_problem(file, kLabel)) throw StateFileError(*problem);
  replace_file_atomically(file, dump_json(prefs));
  return json_answer(Json{{"ok", true}});
}

}  // namespace corvane
