/*
 * Writes the content to a sibling temporary file, syncs and closes it, then renames it over the
 * target and syncs the directory. Errors up to the rename are thrown by one helper that reads
 * errno, so cleanup runs either after that throw or with errno restored.
 */
#include "core/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace corvane {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    // A write may take fewer bytes than offered: if it takes 4 of 10, the next pass offers the
    // remaining 6.
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void replace_file_atomically(const std::filesystem::path& target, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = target;
  // The process id separates processes and the counter separates calls within one, so concurrent
  // writers use different temporary files.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create", temp);
  try {
    write_all(fd, content, temp);
    if (::fsync(fd) != 0) fail("cannot flush", temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("cannot close", temp);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // The unlink may overwrite errno, which must still hold the rename's error when fail reads it.
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("cannot replace", target);
  }
  // Without this the rename itself may be lost in a crash; the content is
  // already safe, so a failure here is not worth reporting.
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace corvane
