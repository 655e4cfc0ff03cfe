/*
 * Turns the window's place and save folder into a JSON object on disk and back, and fits a stored
 * place to a screen. Reading goes from text to parsed JSON to checked members, and a bad member
 * costs only its own setting. Writing builds the whole object anew from the settings passed in.
 * The functions share no state, and reading does not fit the place to a screen: that is a separate
 * call.
 */
#include "app/desktop_settings.h"

#include "core/atomic_file.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"

#include <algorithm>
#include <limits>

namespace corvane {
namespace fs = std::filesystem;

namespace {

// An int member of `object`, nullopt when absent or of another kind.
std::optional<int> int_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<std::int64_t>();
  // Checked at 64 bits before the cast, so 3000000000 gives nullopt instead of a wrapped int.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<WindowPlace> read_place(const Json& window) {
  if (!window.is_object()) return std::nullopt;
  const auto x = int_member(window, "x"), y = int_member(window, "y");
  const auto width = int_member(window, "width"), height = int_member(window, "height");
  // All four numbers or no place at all; x and y may be negative, the sizes must be positive.
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  const auto maximized = window.find("maximized");
  // A missing or non-boolean flag counts as false and does not cost the place.
  return WindowPlace{*x, *y, *width, *height,
                     maximized != window.end() && maximized->is_boolean() && maximized->get<bool>()};
}

constexpr const char* kLabel = "settings file";

}  // namespace

fs::path desktop_settings_path() { return data_dir() / "settings.json"; }

DesktopSettings read_desktop_settings(const fs::path& file) {
  DesktopSettings settings;
  // A FIFO or a device in the file's place is never read (it could hold the
  // window's start for ever); the write at close says what it is.
  std::optional<std::string> text;
  try {
    text = read_state_file(file, kLabel);
  } catch (const StateFileError&) {
    return settings;
  }
  if (!text) return settings;
  Json stored;
  try {
    stored = parse_json(*text);
  } catch (const std::exception&) {
    return settings;
  }
  if (!stored.is_object()) return settings;
  if (const auto window = stored.find("window"); window != stored.end()) settings.window = read_place(*window);
  if (const auto folder = stored.find("save_folder"); folder != stored.end() && folder->is_string())
    settings.save_folder = folder->get<std::string>();
  return settings;
}

void write_desktop_settings(const fs::path& file, const DesktopSettings& settings) {
  Json out = Json::object();
  if (settings.window) {
    const WindowPlace& p = *settings.window;
    out["window"] = Json{{"x", p.x}, {"y", p.y}, {"width", p.width}, {"height", p.height}, {"maximized", p.maximized}};
  }
  // The file is replaced whole, so a folder left out here also drops the one stored before.
  if (!settings.save_folder.empty() && is_valid_utf8(settings.save_folder)) out["save_folder"] = settings.save_folder;
  // Checked first, so a refusal comes before any directory is made.
  if (const auto problem = state_file_problem(file, kLabel)) throw StateFileError(*problem);
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  replace_file_atomically(file, dump_json(out, JsonStyle::Indented) + "\n");
}

WindowPlace fit_on_screen(WindowPlace place, const ScreenArea& area, int min_width, int min_height) {
  // The minimum is applied last and so wins over the area: area 300 with minimum 400 gives 400.
  place.width = std::max(min_width, std::min(place.width, area.width));
  place.height = std::max(min_height, std::min(place.height, area.height));
  // std::clamp needs lo <= hi; a window wider than the area starts at its left.
  place.x = std::max(area.x, std::min(place.x, area.x + area.width - place.width));
  // With area y 0, height 900 and a window 600 high, y 500 becomes 300 and y -50 becomes 0.
  place.y = std::max(area.y, std::min(place.y, area.y + area.height - place.height));
  return place;
}

}  // namespace corvane
