#include "core/files.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace corvane {
namespace {

std::string named(std::string_view label, const std::filesystem::path& path) {
  return std::string(label) + " " + path.string();
}

// The failure of the last call, errno read before anything else runs.
[[noreturn]] void fail(std::string_view label, const std::filesystem::path& path, const char* what) {
  const int error = errno;
  throw_os_error<StateFileError>(named(label, path) + " " + what, error);
}

[[noreturn]] void not_regular(std::string_view label, const std::filesystem::path& path) {
  throw StateFileError(named(label, path) + " is not a regular file");
}

// Opens a state file without blocking on it (a FIFO opened to read waits
// for a writer otherwise) and makes sure it is a regular file before the
// caller reads or locks anything; -1 when it does not exist and `flags`
// does not create it.
int open_state_file(const std::filesystem::path& path, std::string_view label, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    // A socket cannot be opened at all (ENXIO): say what it is, not why the
    // open failed.
    const int error = errno;
    if (state_file_problem(path, label)) not_regular(label, path);
    errno = error;
    fail(label, path, "cannot be read");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    fail(label, path, "cannot be read");
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    not_regular(label, path);
  }
  return fd;
}

}  // namespace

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

std::optional<std::string> state_file_problem(const std::filesystem::path& path, std::string_view label) {
  const auto st = stat_file(path.string());
  if (!st || S_ISREG(st->st_mode)) return std::nullopt;
  return named(label, path) + " is not a regular file";
}

std::optional<std::string> read_state_file(const std::filesystem::path& path, std::string_view label) {
  const int fd = open_state_file(path, label, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      errno = error;
      fail(label, path, "cannot be read");
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

StateFileLock::StateFileLock(const std::filesystem::path& path, std::string_view label) {
  std::filesystem::path lock_file = path;
  lock_file += ".lock";
  std::error_code ec;
  if (lock_file.has_parent_path()) std::filesystem::create_directories(lock_file.parent_path(), ec);
  if (ec) throw StateFileError(named(label, path) + " cannot have its folder made: " + ec.message());
  fd_ = open_state_file(lock_file, std::string(label) + " lock", O_RDWR | O_CREAT);
  if (fd_ < 0) {  // removed between the create and the open
    errno = ENOENT;
    fail(std::string(label) + " lock", lock_file, "cannot be made");
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP) return;
    const int error = errno;
    ::close(fd_);
    errno = error;
    fail(std::string(label) + " lock", lock_file, "cannot be locked");
  }
}

StateFileLock::~StateFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane
