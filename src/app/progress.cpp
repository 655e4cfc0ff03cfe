/*
 * Turns finished steps and decode positions into one fraction, a current stage and a time
 * estimate, and draws them on a terminal line. Reports and snapshots meet under the mutex of
 * ValidationProgress, so a reader may ask while the work is reporting. The terminal side polls
 * snapshots on its own thread until its destructor stops it, so the progress object must outlive
 * it.
 */
#include "app/progress.h"

#include "core/terminal_line.h"

#include <algorithm>
#include <cstdio>

namespace corvane {
namespace {

// The probe and the spec evaluation take a moment; the decodes take the time.
constexpr double kQuickStepWeight = 0.02;

int index_of(Step step) { return static_cast<int>(step); }

}  // namespace

const char* step_name(Step step) {
  switch (step) {
    case Step::Probe: return "probe";
    case Step::Loudness: return "loudness";
    case Step::Qc: return "qc";
    case Step::Specs: return "specs";
  }
  return "specs";
}

ValidationProgress::ValidationProgress(bool loudness, bool qc) : loudness_(loudness), qc_(qc) {}

void ValidationProgress::probed(std::optional<double> duration_s) {
  std::lock_guard lock(mutex_);
  // A missing, zero or negative duration stays unset, so snapshot never divides by it; a decode
  // then counts as 0 until it finishes.
  if (duration_s && *duration_s > 0) duration_s_ = duration_s;
  done_[index_of(Step::Probe)] = true;
}

void ValidationProgress::decoded(Step decode, double seconds) {
  std::lock_guard lock(mutex_);
  // Slot 0 is loudness and slot 1 is QC, as snapshot reads them; the maximum below ignores a
  // position that arrives late.
  double& at = decoded_s_[decode == Step::Qc ? 1 : 0];
  at = std::max(at, seconds);
}

void ValidationProgress::finished(Step step) {
  std::lock_guard lock(mutex_);
  done_[index_of(step)] = true;
}

ValidationProgress::Snapshot ValidationProgress::snapshot() const {
  std::lock_guard lock(mutex_);
  const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();

  // The decoding part follows the slower decode; a decode's own fraction
  // stops short of 1 until it has finished, since its last seconds (the
  // tool's summary) come after the last position.
  std::optional<double> decoding;
  const auto fraction_of = [&](Step decode, int slot) {
    if (done_[index_of(decode)]) return 1.0;
    if (!duration_s_) return 0.0;
    return std::clamp(decoded_s_[slot] / *duration_s_, 0.0, 0.99);
  };
  if (loudness_) decoding = fraction_of(Step::Loudness, 0);
  // Without loudness, value_or(1.0) lets QC alone decide.
  if (qc_) decoding = std::min(decoding.value_or(1.0), fraction_of(Step::Qc, 1));

  // With a decode at 0.5 and the probe done, the fraction is 0.02 + 0.96 * 0.5 = 0.50; without
  // decodes, probe and specs are half each.
  const double quick = decoding ? kQuickStepWeight : 0.5;
  double fraction = quick * done_[index_of(Step::Probe)] + quick * done_[index_of(Step::Specs)];
  if (decoding) fraction += (1 - 2 * quick) * *decoding;
  shown_ = std::max(shown_, std::min(fraction, 1.0));

  Snapshot s;
  s.stage = Step::Specs;
  for (Step step : {Step::Probe, Step::Loudness, Step::Qc, Step::Specs}) {
    const bool wanted = step == Step::Loudness ? loudness_ : step == Step::Qc ? qc_ : true;
    if (wanted && !done_[index_of(step)]) {
      s.stage = step;
      break;
    }
  }
  s.fraction = shown_;
  s.elapsed_s = elapsed;
  // 30 s elapsed at 0.25 leaves 30 * 0.75 / 0.25 = 90 s. At 0.01 or below no estimate is given, as
  // the quotient would swing wildly.
  if (decoding && *decoding >= 1.0)
    s.eta_s = 0.0;
  else if (decoding && *decoding > 0.01)
    s.eta_s = elapsed * (1 - *decoding) / *decoding;
  return s;
}

TerminalProgress::TerminalProgress(const ValidationProgress& progress) {
  if (!TerminalLine(stderr).active()) return;
  thread_ = std::thread([this, &progress] {
    static constexpr const char* kLabel[] = {"Probing", "Loudness", "QC", "Checking"};
    TerminalLine line(stderr);
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [&] { return done_; })) {
      const auto s = progress.snapshot();
      line.show(progress_text(kLabel[static_cast<int>(s.stage)], s.fraction, s.elapsed_s, s.eta_s));
    }
  });
}

TerminalProgress::~TerminalProgress() {
  {
    // Setting the flag under the mutex keeps the notify from falling between the thread's test and
    // its wait, which would delay the join.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane
