/*
 * Works out each directory on request from the environment, the account record and the
 * executable's place. resource_dir relies on packaged_resource_dir and falls back to a path fixed
 * at build time; data_dir and expand_home share one search for the home directory.
 */
#include "core/paths.h"

#include <cstdlib>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace corvane {
namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
  // An empty HOME counts as unset, since it would turn every path built on it into a relative one.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

bool has_ui(const fs::path& dir) {
  // With an error code, a missing or unreadable candidate gives false instead of throwing.
  std::error_code ec;
  return fs::is_directory(dir / "ui", ec);
}

}  // namespace

std::optional<fs::path> packaged_resource_dir() {
  static const std::optional<fs::path> dir = []() -> std::optional<fs::path> {
    const fs::path exe = executable_dir();
    for (const fs::path& candidate : {exe.parent_path() / "share" / "corvane", exe.parent_path() / "Resources"})
      if (has_ui(candidate)) return candidate.lexically_normal();
    return std::nullopt;
  }();
  return dir;
}

fs::path resource_dir() {
  if (auto dir = packaged_resource_dir()) return *dir;
  return CORVANE_SOURCE_DIR;
}

fs::path data_dir() {
#ifdef __APPLE__
  return home_dir() / "Library" / "Application Support" / "Corvane";
#else
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return fs::path(xdg) / "Corvane";
  return home_dir() / ".local" / "share" / "Corvane";
#endif
}

std::string expand_home(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  std::string home = home_dir().string();
  while (!home.empty() && home.back() == '/') home.pop_back();
  // A HOME of "/" has been stripped to nothing, so "~/a" still gives "/a", while "~" alone needs
  // the slash put back.
  return path == "~" && home.empty() ? "/" : home + path.substr(1);
}

}  // namespace corvane
