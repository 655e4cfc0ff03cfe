// Named pipes that one FFmpeg run writes the raw samples of several streams
// into, one pipe per stream, read while the run goes on.
//
// A single run can decode every audio stream of a file only if each stream
// has an output of its own; standard output carries the progress report, so
// the streams leave through named pipes in a private temporary directory.
// All read ends are open (non-blocking) before the tool starts, so its opens
// never wait, and read_all drains every pipe as data comes, so the tool never
// waits on a full pipe either.
//
// Failure: LoudnessError when the directory or a pipe cannot be made.
// The destructor closes the pipes and removes the directory.
//
// Thread-safety: read_all runs on one thread while the tool runs on another;
// `finished` tells it the tool has ended.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class PcmPipes {
 public:
  explicit PcmPipes(size_t count);
  ~PcmPipes();
  PcmPipes(const PcmPipes&) = delete;
  PcmPipes& operator=(const PcmPipes&) = delete;

  const std::string& path(size_t stream) const { return paths_[stream]; }

  // Hands every chunk read to `on_data` with its stream number, until each
  // pipe has been closed by its writer, or `finished` is set and what the
  // tool left behind has been read.
  void read_all(const std::atomic<bool>& finished, const std::function<void(size_t, std::string_view)>& on_data);

 private:
  void close_all();
  std::string dir_;
  std::vector<std::string> paths_;
  std::vector<int> fds_;
};

}  // namespace corvane
