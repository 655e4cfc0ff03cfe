#include "batch/batch.h"

#include "core/errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>

namespace corvane {
namespace {

using FileId = std::pair<dev_t, ino_t>;

struct FileIdHash {
  size_t operator()(const FileId& id) const {
    return std::hash<ino_t>()(id.second) ^ (std::hash<dev_t>()(id.first) << 1);
  }
};

struct Found {
  BatchInput input;
  std::optional<FileId> id;  // none for a file that could not be examined
};

std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

bool inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// One folder given by the caller, walked with one descriptor per level:
// names are read with their type from the directory itself, so only media
// files (for their size) and links cost a stat.
struct Walk {
  std::string root_real;
  Sizes sizes;
  std::set<FileId> folders_seen;
  std::vector<Found>* found;
  std::vector<std::string>* warnings;
  dev_t device = 0;  // of the folder being read

  void folder(int dir_fd, const std::string& shown) {
    struct stat st {};
    if (fstat(dir_fd, &st) != 0 || !folders_seen.insert({st.st_dev, st.st_ino}).second) {
      close(dir_fd);
      return;
    }
    const dev_t outer = device;
    device = st.st_dev;
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
      close(dir_fd);
      return;
    }
    struct CloseDir {
      void operator()(DIR* d) const { closedir(d); }
    };
    const std::unique_ptr<DIR, CloseDir> owner(dir);
    const std::string prefix = shown.ends_with('/') ? shown : shown + "/";
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;  // ".", "..", and hidden entries
      this->entry(dirfd(dir), entry->d_name, entry->d_type, entry->d_ino, prefix);
      errno = 0;
    }
    if (errno != 0) warnings->push_back("cannot read folder " + shown + ": " + std::strerror(errno));
    device = outer;
  }

  void entry(int dir_fd, const char* name, unsigned char type, ino_t ino, const std::string& prefix) {
    // Most entries of a delivery are files of other kinds: their paths are
    // never put together.
    if (type == DT_REG && !is_media_name(name)) return;
    const std::string shown = prefix + name;
    struct stat st {};
    if (type == DT_UNKNOWN || type == DT_LNK) {
      if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      if (S_ISLNK(st.st_mode)) {
        // A link counts only while it stays inside the folder given: a link
        // out of the tree would validate files nobody delivered.
        const std::string target = real_path(shown);
        if (target.empty() || !inside(target, root_real) || stat(target.c_str(), &st) != 0) return;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        warnings->push_back("cannot read folder " + shown + ": " + std::strerror(errno));
        return;
      }
      folder(fd, shown);
      return;
    }
    if (!is_media_name(name)) return;
    if (st.st_ino == 0 && sizes == Sizes::Skip) {
      // The folder's own entry says which file it is; its size waits until
      // a file is analysed, which examines it then anyway.
      found->push_back({{shown, 0}, FileId{device, ino}});
      return;
    }
    if (st.st_ino == 0 && fstatat(dir_fd, name, &st, 0) != 0) {
      found->push_back({{shown, 0}, std::nullopt});  // vanished: its result will say so
      return;
    }
    found->push_back({{shown, static_cast<std::int64_t>(st.st_size)}, FileId{st.st_dev, st.st_ino}});
  }
};

ValueError input_error(const std::string& message, const char* code) { return ValueError(message, code, "folder"); }

}  // namespace

bool is_media_name(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = file_name.substr(dot);
  char lower[8];
  if (ext.size() > sizeof lower) return false;
  std::transform(ext.begin(), ext.end(), lower, [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return std::find(std::begin(kMediaExtensions), std::end(kMediaExtensions), std::string_view(lower, ext.size())) !=
         std::end(kMediaExtensions);
}

BatchListing list_batch_inputs(const std::vector<std::string>& paths, InputsAre kind, Sizes sizes) {
  if (paths.empty()) throw input_error("No file or folder given.", "no_input");
  BatchListing listing;
  std::vector<Found> found;
  for (const std::string& path : paths) {
    if (path.empty()) throw input_error("An empty path was given.", "no_input");
    if (path.find('\0') != std::string::npos) throw input_error("A path contains a NUL character.", "bad_path");
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) throw input_error("No such file or folder: " + path, "no_input");
      throw input_error("Cannot read " + path + ": " + std::strerror(errno), "no_input");
    }
    if (!S_ISDIR(st.st_mode)) {
      if (kind == InputsAre::Folders) throw input_error(path + " is a file, not a folder.", "not_a_folder");
      found.push_back({{path, static_cast<std::int64_t>(st.st_size)}, FileId{st.st_dev, st.st_ino}});
      continue;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw input_error("Cannot read folder " + path + ": " + std::strerror(errno), "no_input");
    const size_t before = found.size();
    Walk walk{real_path(path), sizes, {}, &found, &listing.warnings};
    walk.folder(fd, path);
    if (found.size() == before)
      throw input_error("The folder " + path + " holds no media file (none of its files has a media extension).",
                        "no_media");
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.input.path < b.input.path; });
  std::unordered_set<FileId, FileIdHash> files_seen(found.size());
  std::string previous_unknown;
  listing.files.reserve(found.size());
  for (Found& f : found) {
    // The same file by two names (a link, a path given twice) is one file.
    if (f.id ? !files_seen.insert(*f.id).second : f.input.path == previous_unknown) continue;
    if (!f.id) previous_unknown = f.input.path;
    listing.files.push_back(std::move(f.input));
  }
  return listing;
}

}  // namespace corvane
