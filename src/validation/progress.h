// How far one validation has got: its stage, a fraction of the whole that
// never goes down, the time spent and an estimate of the time left.
//
// The analysis threads feed it (the probe's end and the file's duration,
// each decode's position, each step's end); readers on other threads take
// snapshots. The probe and both decodes run at the same time, so the stage
// is the first of "probe", "loudness", "qc", "specs" that has not finished,
// `running` names every decode still at work, and the decoding part of the
// fraction follows the slower decode, which is the one the validation waits
// for. The time left is that of the decode that ends last, each at the pace
// it has kept since it first moved: a decode's start-up (opening the file,
// the first frames) would otherwise make every early estimate too long.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include "core/json.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

enum class Step { Probe, Loudness, Qc, Specs };

const char* step_name(Step step);  // "probe", "loudness", "qc", "specs"

class ValidationProgress {
  using Clock = std::chrono::steady_clock;

 public:
  ValidationProgress(bool loudness, bool qc);

  // The probe is done; `duration_s` is the file's duration when it has one.
  void probed(std::optional<double> duration_s);
  // A decode (Loudness or Qc) has reached `seconds` of the file.
  void decoded(Step decode, double seconds, Clock::time_point at = Clock::now());
  void finished(Step step);

  struct Snapshot {
    Step stage;
    double fraction;  // 0.0 to 1.0, never lower than before
    double elapsed_s;
    std::optional<double> eta_s;  // unknown until a decode has moved
    std::vector<Step> running;    // the decodes wanted and not finished
  };
  Snapshot snapshot(Clock::time_point now = Clock::now()) const;

 private:
  const Clock::time_point started_ = Clock::now();
  const bool loudness_, qc_;
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::optional<double> duration_s_;
  double decoded_s_[2] = {0, 0};  // loudness, qc
  struct FirstMove {
    Clock::time_point at;
    double seconds;
  };
  std::optional<FirstMove> first_move_[2];  // loudness, qc
  bool done_[4] = {false, false, false, false};
  mutable double shown_ = 0;  // the highest fraction reported
};

// The progress of a validation as one redrawn line on standard error, five
// times a second, while standard error is a terminal; nothing otherwise.
// The line is erased when the object goes.
class TerminalProgress {
 public:
  explicit TerminalProgress(const ValidationProgress& progress);
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace corvane
