#include "batch/batch.h"

#include "core/errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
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
    // The entries that may count, in the order their full paths sort: a
    // folder's name as if followed by its "/". The list of a single folder
    // then comes out sorted and the final sort is a check (a link to a
    // folder sorts as a file here and leaves that sort to do).
    struct Entry {
      std::string key;
      unsigned char type;
      ino_t ino;
    };
    std::vector<Entry> entries;
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;  // ".", "..", and hidden entries
      // Most entries of a delivery are files of other kinds: they are never
      // kept.
      if (entry->d_type == DT_REG && !is_media_name(entry->d_name)) continue;
      entries.push_back({entry->d_name, entry->d_type, entry->d_ino});
      if (entry->d_type == DT_DIR) entries.back().key += '/';
      errno = 0;
    }
    if (errno != 0) warnings->push_back(os_error_message("cannot read folder " + shown, errno));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (Entry& e : entries) {
      if (e.type == DT_DIR) e.key.pop_back();
      this->entry(dirfd(dir), e.key.c_str(), e.type, e.ino, prefix);
    }
    device = outer;
  }

  void entry(int dir_fd, const char* name, unsigned char type, ino_t ino, const std::string& prefix) {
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
        warnings->push_back(os_error_message("cannot read folder " + shown, errno));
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

ValueError input_error(const std::string& message, std::string_view code) {
  return ValueError(message, code, "folder");
}

}  // namespace

namespace {

// An extension of at most eight bytes as one number, so that the walk tests
// each name against the list with integer compares rather than a string
// compare per extension.
constexpr std::uint64_t packed(std::string_view ext) {
  std::uint64_t value = 0;
  for (const char c : ext) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

constexpr auto kPackedMediaExtensions = [] {
  std::array<std::uint64_t, std::size(kMediaExtensions)> values{};
  for (size_t i = 0; i < values.size(); ++i) values[i] = packed(kMediaExtensions[i]);
  return values;
}();
static_assert(std::ranges::all_of(kMediaExtensions, [](std::string_view e) { return e.size() <= 8; }));

}  // namespace

bool is_media_name(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file_name.size() - dot > 8) return false;
  std::uint64_t key = 0;
  for (const char ch : file_name.substr(dot)) {
    const auto c = static_cast<unsigned char>(ch);
    key = key << 8 | (c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return std::ranges::find(kPackedMediaExtensions, key) != kPackedMediaExtensions.end();
}

BatchListing list_batch_inputs(const std::vector<std::string>& paths, InputsAre kind, Sizes sizes) {
  if (paths.empty()) throw input_error("No file or folder given.", code::kNoInput);
  BatchListing listing;
  std::vector<Found> found;
  for (const std::string& path : paths) {
    if (path.empty()) throw input_error("An empty path was given.", code::kNoInput);
    if (path.find('\0') != std::string::npos) throw input_error("A path contains a NUL character.", code::kBadPath);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) throw input_error("No such file or folder: " + path, code::kNoInput);
      throw input_error(os_error_message("Cannot read " + path, errno), code::kNoInput);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (kind == InputsAre::Folders) throw input_error(path + " is a file, not a folder.", code::kNotAFolder);
      found.push_back({{path, static_cast<std::int64_t>(st.st_size)}, FileId{st.st_dev, st.st_ino}});
      continue;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw input_error(os_error_message("Cannot read folder " + path, errno), code::kNoInput);
    const size_t before = found.size();
    Walk walk{real_path(path), sizes, {}, &found, &listing.warnings};
    walk.folder(fd, path);
    if (found.size() == before)
      throw input_error("The folder " + path + " holds no media file (none of its files has a media extension).",
                        code::kNoMedia);
  }
  const auto by_path = [](const Found& a, const Found& b) { return a.input.path < b.input.path; };
  if (!std::is_sorted(found.begin(), found.end(), by_path)) std::sort(found.begin(), found.end(), by_path);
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
