// The program's one seam over the file system for what it asks of a file
// outside the standard library's reach: what stat(2) says of it, its whole
// content, and, for the program's own state files (the history database,
// the target sets, the page's preferences, the window's settings), a read
// that cannot block and a lock that other processes honour.
//
// State files. Something other than a regular file in a state file's place
// (a FIFO, a device, a socket, a directory) is refused before anything is
// read from it: a FIFO would block the reader for ever, and a device such as
// /dev/zero would never end. Symbolic links are followed, so a state file
// kept on another disk through a link still works; it is what the link
// names that must be a regular file.
//
// Failure: stat_file and read_whole_file never throw; a file that cannot be
// examined or read gives nullopt, with errno as the system left it. The
// state-file functions throw StateFileError (an OS error) whose message
// names the file by the caller's label: "target sets file PATH is not a
// regular file", "... cannot be read: REASON".
// Thread-safety: safe from any thread; nothing is cached. StateFileLock
// excludes other processes and other StateFileLocks of this process alike.
#pragma once

#include "core/errors.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct StateFileError : KindError<ErrorKind::OS> {
  using KindError::KindError;
};

// stat(2) of `path`, symbolic links followed (a dangling link is missing);
// nullopt when the path is empty or cannot be examined.
std::optional<struct stat> stat_file(const std::string& path);

// The file's bytes, read whole; nullopt when it cannot be opened or a read
// fails part-way. A directory reads as empty.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// "LABEL PATH is not a regular file" when `path` exists as anything else;
// nullopt when it is a regular file, is missing, or cannot be examined (the
// open that follows then says why). For a file another library opens itself
// (SQLite) or one that is about to be replaced.
std::optional<std::string> state_file_problem(const std::filesystem::path& path, std::string_view label);

// The state file's bytes, read whole; nullopt when it does not exist. It is
// opened without blocking and examined before the first read, so nothing
// but a regular file is ever read. Throws StateFileError when it is not a
// regular file or cannot be opened or read.
std::optional<std::string> read_state_file(const std::filesystem::path& path, std::string_view label);

// An exclusive flock(2) on "PATH.lock" beside the state file PATH, held for
// the object's life, so that a read-modify-write of PATH by one process is
// never interleaved with another's. The lock file is made when missing and
// never removed: a process that removed it could leave the next two locking
// two different files. Waits as long as another holder keeps it; the
// holders only read and replace one small regular file. Where the file
// system has no locks (flock answers ENOLCK or EOPNOTSUPP) the caller's
// in-process lock is all there is. Throws StateFileError when the lock file
// cannot be made or opened, or is not a regular file.
class StateFileLock {
 public:
  StateFileLock(const std::filesystem::path& path, std::string_view label);
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;
  ~StateFileLock();  // closing the descriptor releases the lock

 private:
  int fd_ = -1;
};

}  // namespace corvane
