/*
 * Serves and stores one JSON object of preferences in a file. Reading falls back to an empty
 * object whenever the content is no use, while writing checks the body fully before it touches the
 * disk.
 */
#include "app/prefs_route.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "sources/atomic_file.h"

#include <mutex>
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

[[noreturn]] void refuse(const std::string& message) { throw ValueError(message, "bad_prefs", "prefs"); }

}  // namespace

HttpResponse get_prefs_route(const fs::path& file) {
  Json prefs = Json::object();
  if (const auto text = read_whole_file(file)) {
    try {
      // Parsed into a local first, so a parse error or a stored array or number leaves the empty
      // object as the answer.
      Json stored = parse_json(*text);
      if (stored.is_object()) prefs = std::move(stored);
    } catch (const std::exception&) {
      // A damaged file is as good as none: the page starts from its defaults.
    }
  }
  return json_answer(prefs);
}

HttpResponse put_prefs_route(const fs::path& file, std::string_view body) {
  // Measured before parsing, so an oversized body costs no parse. Exactly 16384 bytes still pass.
  if (body.size() > PREFS_MAX_BYTES)
    refuse("The preferences are larger than " + std::to_string(PREFS_MAX_BYTES / 1024) + " KiB.");
  Json prefs;
  try {
    prefs = parse_json(body);
  } catch (const std::exception&) {
    refuse("The preferences are not JSON.");
  }
  if (!prefs.is_object()) refuse("The preferences must be a JSON object.");
  // One mutex for the whole process, whatever the file. It is taken after the checks, so a refused
  // body never waits for a write.
  static std::mutex writing;
  const std::lock_guard lock(writing);
  // A bare file name has an empty parent path, which leaves no directory to create.
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  replace_file_atomically(file, dump_json(prefs));
  return json_answer(Json{{"ok", true}});
}

}  // namespace corvane
