#include "media/pcm_pipes.h"

#include "media/loudness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace corvane {
namespace {

constexpr int kPipeBytes = 1 << 20;  // fewer wake-ups than the default 64 KiB
constexpr int kPollMs = 100;

[[noreturn]] void fail(const std::string& step) {
  const int err = errno;
  throw_os_error<LoudnessError>("Loudness measurement failed: could not " + step, err);
}

}  // namespace

PcmPipes::PcmPipes(size_t count) {
  std::string dir = (std::filesystem::temp_directory_path() / "corvane-pcm-XXXXXX").string();
  if (!::mkdtemp(dir.data())) fail("make a temporary directory in " + std::filesystem::temp_directory_path().string());
  dir_ = dir;
  try {
    for (size_t i = 0; i < count; ++i) {
      paths_.push_back(dir_ + "/" + std::to_string(i) + ".pcm");
      if (::mkfifo(paths_.back().c_str(), 0600) != 0) fail("make a pipe");
      const int fd = ::open(paths_.back().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) fail("open a pipe");
      fds_.push_back(fd);
      ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);  // best effort
    }
  } catch (...) {
    close_all();
    throw;
  }
}

PcmPipes::~PcmPipes() { close_all(); }

void PcmPipes::close_all() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
  fds_.clear();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  dir_.clear();
}

void PcmPipes::read_all(const std::atomic<bool>& finished,
                        const std::function<void(size_t, std::string_view)>& on_data) {
  std::vector<char> buffer(kPipeBytes);
  std::vector<bool> open(fds_.size(), true);
  size_t remaining = fds_.size();
  // Reads what is there now; false once the pipe is at its end. A pipe that
  // no writer has opened yet also reads as its end, so it is read only when
  // poll reports it or after the tool has gone.
  const auto drain = [&](size_t i) {
    while (true) {
      const ssize_t n = ::read(fds_[i], buffer.data(), buffer.size());
      if (n > 0) {
        on_data(i, std::string_view(buffer.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  };
  std::vector<pollfd> polled;
  std::vector<size_t> which;
  while (remaining > 0) {
    if (finished.load()) {
      for (size_t i = 0; i < fds_.size(); ++i)
        if (open[i]) {
          for (int tries = 0; tries < 1000 && drain(i); ++tries) ::poll(nullptr, 0, 1);  // a writer still closing
          open[i] = false;
        }
      return;
    }
    polled.clear();
    which.clear();
    for (size_t i = 0; i < fds_.size(); ++i)
      if (open[i]) {
        polled.push_back({fds_[i], POLLIN, 0});
        which.push_back(i);
      }
    const int ready = ::poll(polled.data(), polled.size(), kPollMs);
    if (ready <= 0) continue;
    for (size_t k = 0; k < polled.size(); ++k)
      if (polled[k].revents && !drain(which[k])) {
        open[which[k]] = false;
        --remaining;
      }
  }
}

}  // namespace corvane
