/*
 * Ends a tool's run when its position stops advancing or its time bound passes. The callback from
 * on_line() records position and duration from the tool's output, while a watcher thread compares
 * them with the clock, stores a verdict and requests the stop. Both sides share that state under
 * mutex_, and the destructor ends the thread.
 */
#include "media/decode_watch.h"

#include "core/numbers.h"

#include <cstdlib>

namespace corvane {
namespace {

// A real decode runs at a twentieth of real time or faster even for the
// heaviest 4K masters on a slow machine.
constexpr double kSecondsPerMediaSecond = 20.0;

std::string seconds_text(double seconds) { return fixed_text(seconds, 1); }

}  // namespace

std::chrono::milliseconds decode_stall_time() {
  // "0.25" gives 250 ms; a value of 1e6 or more is ignored like an unreadable one.
  if (const char* env = std::getenv("CORVANE_STALL_SECONDS"))
    if (const auto s = parse_float_text(env); s && *s > 0 && *s < 1e6)
      return std::chrono::milliseconds(static_cast<long long>(*s * 1000));
  return std::chrono::milliseconds(120'000);
}

// A stop from outer is passed on without setting a verdict, which tells it apart from a stop by
// the watch.
DecodeWatch::DecodeWatch(std::string tool, std::chrono::seconds fixed, std::stop_token outer,
                         DecodeProgress on_progress)
    : tool_(std::move(tool)),
      fixed_(fixed),
      stall_(decode_stall_time()),
      on_progress_(std::move(on_progress)),
      forward_(outer, std::function<void()>([this] { stop_.request_stop(); })),
      watcher_([this] { watch(); }) {}

DecodeWatch::~DecodeWatch() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

// The callback holds this, so it must not be called after the watch is destroyed.
LineCallback DecodeWatch::on_line() {
  return [this](Stream stream, std::string_view line) {
    if (stream == Stream::Err) {
      // "  Duration: 00:20:00.04, start: 0.000000, bitrate: ..." of the input.
      const size_t at = line.find("Duration: ");
      if (at != std::string_view::npos && line.substr(0, at).find_first_not_of(' ') == std::string_view::npos) {
        std::lock_guard lock(mutex_);
        // The first readable duration wins.
        if (!duration_) duration_ = clock_seconds(line.substr(at + 10));
      }
    }
    const auto position = progress_position(line);
    if (!position) return;
    {
      std::lock_guard lock(mutex_);
      // A repeated position is not progress, so a hung tool that keeps redrawing its status still
      // stalls.
      if (*position <= position_) return;
      position_ = *position;
      last_advance_ = Clock::now();
    }
    // Called without the lock, so a slow listener does not hold up the watcher.
    if (on_progress_) on_progress_(*position);
  };
}

std::optional<std::string> DecodeWatch::verdict() const {
  std::lock_guard lock(mutex_);
  return verdict_;
}

void DecodeWatch::watch() {
  std::unique_lock lock(mutex_);
  while (!done_) {
    const auto now = Clock::now();
    // With a fixed part of 600 s and a known 60 s, the bound is 600 + 20 * 60 = 1800 s.
    const double known = std::max(duration_.value_or(0.0), position_);
    const auto bound = started_ + fixed_ +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSecondsPerMediaSecond * known));
    const std::string where = position_ >= 0 ? " at " + seconds_text(position_) + " s" +
                                                   (duration_ ? " of " + seconds_text(*duration_) + " s" : "")
                                             : " before the first frame";
    if (now - last_advance_ >= stall_) {
      char stall[32];
      std::snprintf(stall, sizeof stall, "%g", std::chrono::duration<double>(stall_).count());
      verdict_ = "command " + tool_ + " stalled: no progress for " + stall + " seconds" + where;
    } else if (now >= bound) {
      verdict_ = "command " + tool_ + " timed out after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - started_).count()) + " seconds" +
                 where;
    }
    if (verdict_) {
      stop_.request_stop();
      return;
    }
    // New positions and durations only move these deadlines later, so on_line() need not wake the
    // watcher.
    const auto next = std::min(last_advance_ + stall_, bound);
    wake_.wait_until(lock, std::min(next, now + std::chrono::seconds(1)));
  }
}

}  // namespace corvane
