#include "core/files.h"

#include <fstream>
#include <sstream>
#include <utility>

namespace corvane {

std::optional<struct stat> stat_file(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Copying the stream buffer takes a read error as the end of the bytes
  // (a directory reads as empty); an istreambuf_iterator would throw.
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

}  // namespace corvane
