// Keeps a long decode honest without a fixed time limit.
//
// A QC pass or a loudness decode of a feature-length 4K master runs for
// hours, and any fixed limit short enough to catch a hung tool would cut it
// off. Instead the decode is stopped when it stops moving: when its decoded
// position has not advanced for the stall time (120 s; a stalled network
// drive ends the same way), or when it has run longer than its upper bound,
// far above any real decode: the fixed part plus 20 times the media time it
// knows of (the file's declared duration, or the position reached when that
// is greater or the duration unknown), so a tool that creeps forward without
// ever getting anywhere is ended too.
//
// The setting CORVANE_STALL_SECONDS replaces the stall time (tests use a
// fraction of a second).
//
// A DecodeWatch hands the run a stop token that its caller's own stop also
// reaches, hears the run's positions through on_line(), and watches the
// clock on a thread of its own; when it stops the run, verdict() says why.
//
// Thread-safety: on_line() is called from the decoding thread, verdict()
// after the run; the watcher thread is joined by the destructor.
#pragma once

#include "core/process.h"
#include "media/decode_progress.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace corvane {

// The stall time in effect: CORVANE_STALL_SECONDS when it is a positive
// number, else 120 s. Read by every new watch.
std::chrono::milliseconds decode_stall_time();

class DecodeWatch {
 public:
  // `fixed` is the upper bound's fixed part; `on_progress` hears every
  // position that is ahead of the last one.
  DecodeWatch(std::string tool, std::chrono::seconds fixed, std::stop_token outer, DecodeProgress on_progress);
  ~DecodeWatch();
  DecodeWatch(const DecodeWatch&) = delete;
  DecodeWatch& operator=(const DecodeWatch&) = delete;

  std::stop_token token() const { return stop_.get_token(); }

  // The line callback for the run: positions and the declared duration.
  LineCallback on_line();

  // Why the watch stopped the run ("command /usr/bin/ffmpeg stalled: no progress for
  // 120 seconds at 754.2 s of 7200 s"), or nullopt when it did not.
  std::optional<std::string> verdict() const;

 private:
  using Clock = std::chrono::steady_clock;
  void watch();

  const std::string tool_;
  const std::chrono::seconds fixed_;
  const std::chrono::milliseconds stall_;
  const Clock::time_point started_ = Clock::now();
  DecodeProgress on_progress_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> forward_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_:
  Clock::time_point last_advance_ = started_;
  double position_ = -1;
  std::optional<double> duration_;
  std::optional<std::string> verdict_;
  bool done_ = false;

  std::thread watcher_;  // last: started once everything above is in place
};

}  // namespace corvane
