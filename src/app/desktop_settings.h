// What the desktop window keeps between launches: where it stood on the
// screen and the folder its save dialog last used. They live in
// "settings.json" of the data directory, one small JSON object replaced whole
// at each write:
//   {"window": {"x": 40, "y": 30, "width": 1200, "height": 900,
//               "maximized": false}, "save_folder": "/home/me/Deliveries"}
//
// Failure: reading is best effort (a missing, unreadable or damaged file, a
// FIFO or a device in its place, or a value of the wrong kind, leaves that
// setting unset; nothing but a regular file is ever read); writing throws
// std::system_error, and the file keeps its old content, or StateFileError
// "settings file PATH is not a regular file", which leaves what is there
// alone.
//
// Thread-safety: plain functions over their arguments; the one window writes
// the file once, when it closes.
#pragma once

#include "app/desktop.h"

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

struct DesktopSettings {
  std::optional<WindowPlace> window;
  std::string save_folder;  // empty: none kept
};

// "settings.json" in the data directory.
std::filesystem::path desktop_settings_path();

DesktopSettings read_desktop_settings(const std::filesystem::path& file);

// Writes `settings` over the file through a temporary file and a rename,
// making its directory when needed. A folder whose name is not UTF-8 is left
// out: JSON text cannot carry it.
void write_desktop_settings(const std::filesystem::path& file, const DesktopSettings& settings);

// `place` moved and shrunk as little as needed to lie inside `area` (a
// screen smaller than the last one, a monitor that is gone), but never
// smaller than the minimum size; when even that does not fit, its top left
// corner is the area's.
WindowPlace fit_on_screen(WindowPlace place, const ScreenArea& area, int min_width, int min_height);

}  // namespace corvane
