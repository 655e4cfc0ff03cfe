/*
 * Keeps named records in one JSON file that is read afresh on each call; nothing is cached in
 * memory. A change checks the request body before it touches the file, then, under change_mutex,
 * reads the whole list, looks the name up, edits the copy and writes everything back. Holding the
 * mutex from the read to the write keeps two changes from losing one another. A faulty request
 * ends in ValueError or NotFoundError, a list that cannot be read in std::runtime_error before
 * anything is written.
 */
#include "app/target_sets.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "sources/atomic_file.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxNameLength = 80;  // code points

// Guards every read-modify-write of a sets file in this process.
std::mutex change_mutex;

[[noreturn]] void damaged(const fs::path& file, const std::string& why) {
  throw std::runtime_error("target sets file " + file.string() + ": " + why);
}

// The stored list; empty when the file does not exist yet.
Json read_sets(const fs::path& file) {
  // Only a path that does not exist counts as the empty list. After another error, such as a
  // folder that may not be searched, an empty result would let the next save replace the stored
  // sets with a single one.
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) damaged(file, ec.message());
    return Json::array();
  }
  const auto bytes = read_whole_file(file);
  if (!bytes) damaged(file, "cannot be read");
  Json stored;
  try {
    stored = parse_json(*bytes);
  } catch (const std::exception& e) {
    damaged(file, std::string("not JSON: ") + e.what());
  }
  const Json& sets = member_or_null(stored, "sets");
  if (!sets.is_array()) damaged(file, "holds no \"sets\" list");
  // find_set takes each name as text without a test of its own, so this one has to come first; the
  // other members pass unexamined.
  for (const Json& set : sets)
    if (!member_or_null(set, "name").is_string()) damaged(file, "holds a set without a name");
  return sets;
}

void write_sets(const fs::path& file, const Json& sets) {
  std::error_code ec;
  // A bare file name has an empty parent path, for which there is no folder to create.
  if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
  if (ec) damaged(file, "cannot create its folder: " + ec.message());
  replace_file_atomically(file, dump_json(Json{{"sets", sets}}) + "\n");
}

std::string name_key(const std::string& name) { return to_lower_unicode(name); }

// The trimmed name of `value`, or a ValueError saying what is wrong with it.
std::string checked_name(const Json& value, std::string_view field) {
  if (!value.is_string()) throw ValueError("Give the target set a name.", "bad_name", std::string(field));
  const std::string& raw = value.get_ref<const std::string&>();
  if (raw.find('\0') != std::string::npos)
    throw ValueError("The name contains a NUL character.", "bad_name", std::string(field));
  // Trimming precedes the empty and length tests: three spaces are no name, and 80 letters between
  // spaces still fit. Length is in code points, so 80 times "é" at two bytes each passes although
  // it takes 160 bytes.
  std::string name = trim_unicode(raw);
  if (name.empty()) throw ValueError("Give the target set a name.", "bad_name", std::string(field));
  size_t length = 0;
  for_each_code_point(name, [&](char32_t) { ++length; });
  if (length > kMaxNameLength)
    throw ValueError("The name is too long: at most " + std::to_string(kMaxNameLength) + " characters.", "bad_name",
                     std::string(field));
  return name;
}

// The set a request names: the existing name when one is given for an
// existing set (rename, delete), looked up without regard to case.
Json::iterator find_set(Json& sets, const std::string& name) {
  // Stored names are trimmed as well, since read_sets admits any text: " Web " in the file matches
  // "web". The first match wins.
  const std::string key = name_key(name);
  for (auto it = sets.begin(); it != sets.end(); ++it)
    if (name_key(trim_unicode((*it)["name"].get_ref<const std::string&>())) == key) return it;
  return sets.end();
}

// The list under `field`, empty when absent; every item must be of the kind
// `fits` admits, which the message names as `kind`.
Json list_member(const Json& body, const char* field, bool (*fits)(const Json&), const char* kind) {
  const Json& value = member_or_null(body, field);
  // An explicit null counts as absent.
  if (value.is_null()) return Json::array();
  if (!value.is_array() || !std::all_of(value.begin(), value.end(), fits))
    throw ValueError(std::string("\"") + field + "\" must be a list of " + kind + ".", "bad_target_set", field);
  return value;
}

Json text_list(const Json& body, const char* field) {
  const auto is_text = [](const Json& item) { return item.is_string(); };
  return list_member(body, field, is_text, "texts");
}

Json object_list(const Json& body, const char* field) {
  const auto is_object = [](const Json& item) { return item.is_object(); };
  return list_member(body, field, is_object, "objects");
}

bool switch_value(const Json& body, const char* field, bool fallback) {
  const Json& value = member_or_null(body, field);
  if (value.is_null()) return fallback;
  if (!value.is_boolean())
    throw ValueError(std::string("\"") + field + "\" must be true or false.", "bad_target_set", field);
  return value.get<bool>();
}

}  // namespace

fs::path default_target_sets_file() { return data_dir() / "target-sets.json"; }

Json list_target_sets(const fs::path& file) {
  std::lock_guard lock(change_mutex);
  return read_sets(file);
}

Json save_target_set(const Json& body, const fs::path& file) {
  Json set = Json::object();
  set["name"] = checked_name(member_or_null(body, "name"), "name");
  set["specs"] = text_list(body, "specs");
  set["compose"] = object_list(body, "compose");
  set["library"] = text_list(body, "library");
  set["loudness"] = switch_value(body, "loudness", true);
  set["qc"] = switch_value(body, "qc", false);
  // `replace` steers this call only and is not stored, nor is any other member of the body that is
  // not copied above.
  const bool replace = switch_value(body, "replace", false);

  std::lock_guard lock(change_mutex);
  Json sets = read_sets(file);
  auto existing = find_set(sets, set["name"].get<std::string>());
  // A new set goes to the end; a replacement keeps the old position but takes the spelling just
  // sent, so "WEB" over "Web" leaves "WEB".
  if (existing == sets.end()) {
    sets.push_back(set);
  } else if (replace) {
    *existing = set;
  } else {
    throw ValueError("A target set named \"" + (*existing)["name"].get<std::string>() + "\" exists already.",
                     "duplicate_name", "name");
  }
  write_sets(file, sets);
  return set;
}

Json rename_target_set(const Json& body, const fs::path& file) {
  const std::string name = checked_name(member_or_null(body, "name"), "name");
  const std::string new_name = checked_name(member_or_null(body, "new_name"), "new_name");

  std::lock_guard lock(change_mutex);
  Json sets = read_sets(file);
  auto set = find_set(sets, name);
  if (set == sets.end()) throw NotFoundError("No target set is named \"" + name + "\".", "target_set_not_found");
  auto clash = find_set(sets, new_name);
  // Finding the set itself is no clash, which lets "web" become "Web". Both iterators stay valid
  // because find_set adds and removes nothing.
  if (clash != sets.end() && clash != set)
    throw ValueError("A target set named \"" + (*clash)["name"].get<std::string>() + "\" exists already.",
                     "duplicate_name", "new_name");
  (*set)["name"] = new_name;
  write_sets(file, sets);
  return *set;
}

bool delete_target_set(const Json& body, const fs::path& file) {
  const std::string name = checked_name(member_or_null(body, "name"), "name");
  std::lock_guard lock(change_mutex);
  Json sets = read_sets(file);
  auto set = find_set(sets, name);
  // An unknown name returns before write_sets, so it neither rewrites the file nor creates a
  // missing one.
  if (set == sets.end()) return false;
  sets.erase(set);
  write_sets(file, sets);
  return true;
}

}  // namespace corvane
