/*
 * Finds the program file for a tool and turns a user's media path into one a tool can open. The
 * tool search tries the packaged directories, then PATH, then the fallback directories, and takes
 * the first executable regular file. Path repair walks the path one component at a time and lists
 * a directory only where a component is missing. The special-file test repairs the path itself
 * before looking at the type, while the `file:` form is built from the path exactly as handed in,
 * so a caller that wants a repaired path must resolve it first.
 */
#include "media/tools.h"

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kDefaultToolDirs = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                                              "/bin"};

// An entry of any kind, symbolic links followed (a dangling link is missing).
bool exists(const std::string& path) { return stat_file(path).has_value(); }

// Directories usually carry the execute bit too, so `access` alone would accept a directory named
// like the tool.
bool is_executable_file(const std::string& path) {
  const std::optional<struct stat> st = stat_file(path);
  return st && S_ISREG(st->st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// An empty `dir` stands for the working directory and gives the bare name; adding a slash there
// would make it a path from the root.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::vector<std::string> packaged_tool_dirs() {
  const auto resources = packaged_resource_dir();
  if (!resources) return {};
  const fs::path exe = executable_dir();
  return {(*resources / "ffmpeg" / "bin").string(), (exe / "ffmpeg" / "bin").string(),
          (exe / ".." / "Resources" / "ffmpeg" / "bin").string()};
}

// The PATH lookup a shell would do: each directory in order, the first
// executable regular file of that name. An empty entry is the working
// directory; an unset PATH means the system default.
std::optional<std::string> which(const std::string& name) {
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/bin:/usr/bin";
  if (path.empty()) return std::nullopt;
  size_t start = 0;
  while (true) {
    const size_t colon = path.find(':', start);
    // "/a::/b" yields "/a", "" and "/b"; the last has no colon after it, so the rest of the text
    // is taken and the loop ends once it has been tried.
    const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string candidate = join(dir, name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// True when `rest` is one or more private-use characters and nothing else:
// the invisible end some volumes give their directory name. Anything more
// would make a mistyped or half-typed name open another file.
bool ends_in_private_use_only(std::string_view rest) {
  // An empty `rest` means the entry is the component itself, which `exists` has already turned
  // down, as with a dangling link.
  if (rest.empty() || !is_valid_utf8(rest)) return false;
  bool only = true;
  for_each_code_point(rest, [&](char32_t c) {
    only = only && ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD));
  });
  return only;
}

}  // namespace

std::vector<std::string> tool_dirs() {
  std::vector<std::string> dirs;
  // A variable that is set but empty gives an empty list, not the defaults. Empty entries are
  // dropped, so "/a::/b" gives two directories, where PATH would also search the working
  // directory.
  if (const char* env = std::getenv("CORVANE_TOOL_DIRS")) {
    std::string_view rest = env;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      if (colon != 0) dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return dirs;
  }
  for (auto d : kDefaultToolDirs) dirs.emplace_back(d);
  return dirs;
}

std::optional<std::string> find_tool(const std::string& name) {
  for (const auto& dir : packaged_tool_dirs()) {
    const std::string candidate = (fs::path(dir) / name).lexically_normal().string();
    if (is_executable_file(candidate)) return candidate;
  }
  if (auto found = which(name)) return found;
  for (const auto& dir : tool_dirs()) {
    const std::string candidate = join(dir, name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string resolve_path(const std::string& file_path) {
  if (exists(file_path)) return file_path;
  std::string walk = !file_path.empty() && file_path[0] == '/' ? "/" : "";
  size_t start = 0;
  while (start <= file_path.size()) {
    size_t slash = file_path.find('/', start);
    if (slash == std::string::npos) slash = file_path.size();
    const std::string component = file_path.substr(start, slash - start);
    start = slash + 1;
    if (component.empty()) continue;

    const std::string candidate = join(walk, component);
    if (exists(candidate)) {
      walk = candidate;
      continue;
    }
    std::string match;
    int matches = 0;
    // If "/media/Disk" is missing and "/media" lists "Disk" followed by U+F8FF, that entry becomes
    // the next step of the walk; "Disk2" is no match, since "2" is not private use.
    for (const auto& entry : list_dir(walk)) {
      if (entry.starts_with(component) && ends_in_private_use_only(std::string_view(entry).substr(component.size()))) {
        match = entry;
        if (++matches > 1) break;
      }
    }
    // With no match or several, the original path comes back whole, without the repairs already
    // made to earlier components.
    if (matches != 1) return file_path;
    walk = join(walk, match);
  }
  return walk;
}

std::optional<std::string> special_file_reason(const std::string& file_path) {
  const std::optional<struct stat> st = stat_file(resolve_path(file_path));
  if (!st) return std::nullopt;
  const char* kind = S_ISFIFO(st->st_mode)  ? "a named pipe (FIFO)"
                     : S_ISSOCK(st->st_mode) ? "a socket"
                     : S_ISCHR(st->st_mode)  ? "a character device"
                     : S_ISBLK(st->st_mode)  ? "a block device"
                                             : nullptr;
  if (!kind) return std::nullopt;
  return file_path + " is " + kind + ", not a media file";
}

std::string media_input(const std::string& path) { return "file:" + path; }

std::string unquote_media_input(std::string message, const std::string& path) {
  const std::string quoted = media_input(path);
  // The search resumes after the path just put back, so a path that itself begins with `file:` is
  // not shortened a second time.
  for (size_t pos = message.find(quoted); pos != std::string::npos; pos = message.find(quoted, pos + path.size()))
    message.replace(pos, quoted.size(), path);
  return message;
}

}  // namespace corvane
