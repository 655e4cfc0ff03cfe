// The program's one seam over the file system for the two things it asks of
// a file outside the standard library's reach: what stat(2) says of it, and
// its whole content.
//
// Failure: neither function throws; a file that cannot be examined or read
// gives nullopt, with errno as the system left it.
// Thread-safety: safe from any thread; nothing is cached.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// stat(2) of `path`, symbolic links followed (a dangling link is missing);
// nullopt when the path is empty or cannot be examined.
std::optional<struct stat> stat_file(const std::string& path);

// The file's bytes, read whole; nullopt when it cannot be opened or a read
// fails part-way. A directory reads as empty.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace corvane
