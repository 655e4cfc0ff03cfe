#include "app/target_sets.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxNameLength = 80;  // code points

// Queues this process's own reads and changes of a sets file; a change then
// takes the file's lock (StateFileLock), which orders it against other
// processes.
std::mutex change_mutex;

constexpr const char* kLabel = "target sets file";

[[noreturn]] void damaged(const fs::path& file, const std::string& why) {
  throw std::runtime_error(std::string(kLabel) + " " + file.string() + ": " + why);
}

// What a sets file holds: the sets that could be read and, when some could
// not, why (empty when the file is whole).
struct Stored {
  Json sets = Json::array();
  std::string damage;
};

std::string checked_entry(const Json& set);

// The stored list; empty when the file does not exist yet. A file that
// cannot be read at all (not a regular file, no right to read it) throws:
// it is not damaged, and nothing may replace it.
Stored read_sets(const fs::path& file) {
  const auto bytes = read_state_file(file, kLabel);
  if (!bytes) return {};
  Json stored;
  try {
    stored = parse_json(*bytes);
  } catch (const std::exception& e) {
    return {Json::array(), std::string("not JSON: ") + e.what()};
  }
  const Json& sets = member_or_null(stored, "sets");
  if (!sets.is_array()) return {Json::array(), "holds no \"sets\" list"};
  Stored out;
  for (const Json& set : sets) {
    if (const std::string why = checked_entry(set); !why.empty()) {
      out.damage += (out.damage.empty() ? "" : "; ") + why;
    } else {
      out.sets.push_back(set);
    }
  }
  return out;
}

// The sets of a file that must be whole to be acted on (listing, renaming,
// deleting: a set the damage hides may be the one a request names).
Json whole_sets(const fs::path& file) {
  Stored stored = read_sets(file);
  if (!stored.damage.empty()) damaged(file, stored.damage);
  return std::move(stored.sets);
}


// Moves a damaged file out of the way of a save, whole, as
// "NAME.damaged-TIME" beside it (with "-2", "-3"... when that is taken), so
// that what it held can still be mended by hand. Called under both locks.
void set_aside(const fs::path& file, const std::string& damage) {
  // The moment it was set aside, UTC to the second, names it.
  const std::string stem = file.string() + ".damaged-" + format_utc_now("%Y%m%dT%H%M%SZ");
  fs::path kept = stem;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(kept, ec)); ++n) kept = stem + "-" + std::to_string(n);
  fs::rename(file, kept, ec);
  if (ec) damaged(file, damage + "; it cannot be set aside: " + ec.message());
  std::cerr << "corvane: " << kLabel << " " << file.string() << ": " << damage << "; kept as " << kept.string()
            << "\n";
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
  if (!value.is_string()) throw ValueError("Give the target set a name.", code::kBadName, std::string(field));
  const std::string& raw = value.get_ref<const std::string&>();
  if (raw.find('\0') != std::string::npos)
    throw ValueError("The name contains a NUL character.", code::kBadName, std::string(field));
  std::string name = trim_unicode(raw);
  if (name.empty()) throw ValueError("Give the target set a name.", code::kBadName, std::string(field));
  size_t length = 0;
  for_each_code_point(name, [&](char32_t) { ++length; });
  if (length > kMaxNameLength)
    throw ValueError("The name is too long: at most " + std::to_string(kMaxNameLength) + " characters.", code::kBadName,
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
  if (value.is_null()) return Json::array();
  if (!value.is_array() || !std::all_of(value.begin(), value.end(), fits))
    throw ValueError(std::string("\"") + field + "\" must be a list of " + kind + ".", code::kBadTargetSet, field);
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
    throw ValueError(std::string("\"") + field + "\" must be true or false.", code::kBadTargetSet, field);
  return value.get<bool>();
}

// Why a stored set cannot be offered, or empty: a set whose members are of
// the wrong kinds would reach the page (and a validation) as it is, so it is
// held to what a save would have taken. Members it lacks read as a save
// defaults them; members it does not know are left alone.
std::string checked_entry(const Json& set) {
  const Json& name = member_or_null(set, "name");
  if (!name.is_string()) return "holds a set without a name";
  try {
    text_list(set, "specs");
    object_list(set, "compose");
    text_list(set, "library");
    switch_value(set, "loudness", true);
    switch_value(set, "qc", false);
  } catch (const ValueError& e) {
    std::string why = e.what();
    if (why.ends_with('.')) why.pop_back();  // one clause of a longer message
    return "set \"" + name.get<std::string>() + "\": " + why;
  }
  return {};
}

}  // namespace

fs::path default_target_sets_file() { return data_dir() / "target-sets.json"; }

Json list_target_sets(const fs::path& file) {
  std::lock_guard lock(change_mutex);
  return whole_sets(file);
}

Json save_target_set(const Json& body, const fs::path& file) {
  Json set = Json::object();
  set["name"] = checked_name(member_or_null(body, "name"), "name");
  set["specs"] = text_list(body, "specs");
  set["compose"] = object_list(body, "compose");
  set["library"] = text_list(body, "library");
  set["loudness"] = switch_value(body, "loudness", true);
  set["qc"] = switch_value(body, "qc", false);
  const bool replace = switch_value(body, "replace", false);

  // The file lock orders this change against other processes on the same
  // file (two windows, a window and `corvane serve`); the mutex queues this
  // process's own requests before it, one at a time.
  std::lock_guard lock(change_mutex);
  const StateFileLock across_processes(file, kLabel);
  Stored stored = read_sets(file);
  Json& sets = stored.sets;
  auto existing = find_set(sets, set["name"].get<std::string>());
  if (existing == sets.end()) {
    sets.push_back(set);
  } else if (replace) {
    *existing = set;
  } else {
    throw ValueError("A target set named \"" + (*existing)["name"].get<std::string>() + "\" exists already.",
                     code::kDuplicateName, "name");
  }
  // A save over a damaged file keeps the sets that could be read; the file
  // itself is kept whole beside the new one.
  if (!stored.damage.empty()) set_aside(file, stored.damage);
  write_sets(file, sets);
  return set;
}

Json rename_target_set(const Json& body, const fs::path& file) {
  const std::string name = checked_name(member_or_null(body, "name"), "name");
  const std::string new_name = checked_name(member_or_null(body, "new_name"), "new_name");

  std::lock_guard lock(change_mutex);
  const StateFileLock across_processes(file, kLabel);
  Json sets = whole_sets(file);
  auto set = find_set(sets, name);
  if (set == sets.end()) throw NotFoundError("No target set is named \"" + name + "\".", code::kTargetSetNotFound);
  auto clash = find_set(sets, new_name);
  if (clash != sets.end() && clash != set)
    throw ValueError("A target set named \"" + (*clash)["name"].get<std::string>() + "\" exists already.",
                     code::kDuplicateName, "new_name");
  (*set)["name"] = new_name;
  write_sets(file, sets);
  return *set;
}

bool delete_target_set(const Json& body, const fs::path& file) {
  const std::string name = checked_name(member_or_null(body, "name"), "name");
  std::lock_guard lock(change_mutex);
  const StateFileLock across_processes(file, kLabel);
  Json sets = whole_sets(file);
  auto set = find_set(sets, name);
  if (set == sets.end()) return false;
  sets.erase(set);
  write_sets(file, sets);
  return true;
}

}  // namespace corvane
